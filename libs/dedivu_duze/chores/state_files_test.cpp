// The state folder holds secrets, keys, the ledger and what guests sent: every
// writer of its files leaves them 0600 and the folder 0700, whatever the umask,
// whether the folder is missing, or a person left it open.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "dedivu_duze/chores/jobs.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze {
namespace chores_state_files_test {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StateFiles : public testing::KeychainTest {
 protected:
  void SetUp() override {
    KeychainTest::SetUp();
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    KeychainTest::TearDown();
  }
  mode_t old_umask_ = 0;
};

TEST_F(StateFiles, EveryWriterLeavesItsFile0600InA0700Folder) {
  keychain_mode("refuse");  // secrets go to the fallback file
  common::ManualClock clock;
  struct Case {
    const char* file;
    std::function<void()> write;
  } cases[] = {
      {"ambrel.json", [&] { config::Config::defaults().save(state / "ambrel.json"); }},
      {"secrets.env", [&] { secrets::set(state, "FAL_KEY", "k"); }},
      {"расходы.jsonl",
       [&] {
         spend::note(spend::Ledger{spend::path(state), clock},
                     spend::Entry{1, spend::Source::Images, "fal", "m", 0.1, "x", spend::State::Confirmed, {}});
       }},
      {"расходы.замок", [&] { auto held = spend::бронь(state, 0.0); }},
      {"jobs.json", [&] { jobs::Jobs::suggested().save(jobs::path(state)); }},
      {"модели.json",
       [&] {
         models::keep_all(state, common::json::Json{{"встреча.расшифровка", "ggml-small.bin"}}, clock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (bool open_before : {false, true}) {
      fs::remove_all(state);
      if (open_before) {
        fs::create_directories(state);
        ::chmod(state.c_str(), 0755);
      }
      c.write();
      EXPECT_EQ(mode_of(state), 0700u) << (open_before ? "left open before" : "made");
      EXPECT_EQ(mode_of(state / c.file), 0600u);
    }
  }
}

}  // namespace chores_state_files_test
}  // namespace dedivu_duze
