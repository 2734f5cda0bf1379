// Where the daemon's guest bot takes its token, people, service addresses and result
// folder from.
#include "telegram/guest.hpp"

#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "serve/work.hpp"
#include "support/testsupport.hpp"

namespace virezov {
namespace telegram_guest_test {

namespace fs = std::filesystem;
using dedivu_duze::config::Config;

TEST(GuestBotSetup, TokenPeopleEndpointAndFolderComeFromTheDaemonsPlaces) {
  testsupport::TempDir dir;
  auto context = dedivu_duze::context::Context::under(dir.path(), common::Clock::system());
  context.services.telegram = "http://127.0.0.1:8081";
  context.services.fal_queue = "http://127.0.0.1:8082";
  context.services.anthropic = "http://127.0.0.1:8083";
  context.services.openai = "http://127.0.0.1:8084";
  testsupport::EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  testsupport::EnvGuard keychain_mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};

  auto setup = guest_setup(context, {});
  EXPECT_EQ(setup.api.endpoint, "http://127.0.0.1:8081");
  EXPECT_EQ(setup.workshop->queue.base, "http://127.0.0.1:8082");
  EXPECT_EQ(setup.workshop->queue.pause, context.services.fal_pause);
  EXPECT_EQ(setup.workshop->text.anthropic_api, "http://127.0.0.1:8083");
  EXPECT_EQ(setup.workshop->text.openai_api, "http://127.0.0.1:8084");
  EXPECT_EQ(setup.last_dir, dir / "state" / "последняя-правка");

  EXPECT_EQ(setup.token(), std::nullopt);
  dedivu_duze::secrets::set(dir / "state", "GUEST_BOT_TOKEN", "12345:guest");
  EXPECT_EQ(setup.token(), "12345:guest");

  // The settings are looked at for every call: an edit shows at the next one,
  // and while the file stays as it was every call shares one list.
  const fs::path file = dir / "state" / "ambrel.json";
  Config c = Config::defaults();
  c.telegram_allow_from = {"1", "2"};
  c.save(file);
  auto first = setup.people();
  EXPECT_EQ(first->ids(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(setup.people(), first) << "not read again while the file is unchanged";
  c.telegram_allow_from = {"3"};
  c.save(file);
  EXPECT_EQ(setup.people()->ids(), (std::vector<std::string>{"3"}));

  // Changed in place to the same size: the modification time tells.
  std::string text = testsupport::read_file(file);
  auto at = text.find("\"3\"");
  ASSERT_NE(at, std::string::npos);
  auto before = setup.people();
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at + 1));
    f.put('4');
  }
  timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_EQ(setup.people()->ids(), (std::vector<std::string>{"4"}));
  EXPECT_NE(setup.people(), before);

  // Unreadable, then gone: nobody is known.
  testsupport::write_file(file, "{");
  EXPECT_TRUE(setup.people()->list.empty());
  fs::remove(file);
  EXPECT_TRUE(setup.people()->list.empty());
}

// "guests.set" as the executor runs it: one final answer, always done, and the
// settings file either holds the new list or is byte for byte as it was.
TEST(GuestsSet, ReplacesThePeopleListOrLeavesTheFileAsItWas) {
  testsupport::TempDir dir;
  const fs::path file = dir / "state" / "ambrel.json";
  const Handlers handlers = join({guest_kinds(file)});
  auto run = [&](const std::string& payload) {
    duvovo_zazi::queue::Item item;
    item.id = "g1";
    item.kind = "guests.set";
    item.payload = common::json::Json::parse(payload);
    std::vector<duvovo_zazi::channel::Said> said;
    EXPECT_TRUE(dispatch(handlers, item, [&](duvovo_zazi::channel::Said s) { said.push_back(std::move(s)); }));
    EXPECT_EQ(said.size(), 1u);
    if (said.empty()) return std::string();
    EXPECT_EQ(said[0].kind, duvovo_zazi::channel::Said::Kind::Final);
    EXPECT_EQ(said[0].id, "g1");
    return said[0].text;
  };

  // No settings file yet: the defaults with the new list.
  EXPECT_EQ(run(R"({"people": [{"id": "7", "name": "Аня", "can": ["images", "text"]},
                              {"id": "9", "name": "Боря", "can": []}], "other": 1})"),
            "гостей на маке: 2");
  Config saved = Config::load(file);
  EXPECT_EQ(saved.telegram_allow_from, (std::vector<std::string>{"7", "9"}));
  ASSERT_EQ(saved.people.list.size(), 2u);
  EXPECT_EQ(saved.people.list[0].name, "Аня");
  EXPECT_EQ(saved.people.list[0].can, (std::vector<dedivu_duze::people::Skill>{dedivu_duze::people::Skill::Images,
                                                                               dedivu_duze::people::Skill::Text}));
  EXPECT_EQ(saved.people.list[1].id, "9");
  // Other settings stay as they were.
  saved.link_port = 19300;
  saved.save(file);

  const std::string before = testsupport::read_file(file);
  for (const char* bad : {
           R"({"people": [{"id": "7", "name": "Аня", "can": []}, {"id": "8", "name": "Вера"}]})",
           R"({"people": [{"id": "7", "can": ["flying"]}]})",
           R"({"people": {"id": "7"}})",
           R"({"guests": []})",
           R"([1, 2])",
       }) {
    EXPECT_EQ(run(bad), "список гостей не разобрался") << bad;
    EXPECT_EQ(testsupport::read_file(file), before) << bad;
  }

  EXPECT_EQ(run(R"({"people": []})"), "гостей на маке: 0");
  saved = Config::load(file);
  EXPECT_TRUE(saved.people.empty());
  EXPECT_TRUE(saved.telegram_allow_from.empty());
  EXPECT_EQ(saved.link_port, 19300);

  // A file that does not load is never written over with the defaults.
  testsupport::write_file(file, "{\"link_port\": 1, \"link_port\": 2}");
  std::string answer = run(R"({"people": [{"id": "7", "can": []}]})");
  EXPECT_TRUE(answer.starts_with("список гостей не записался: ")) << answer;
  EXPECT_EQ(testsupport::read_file(file), "{\"link_port\": 1, \"link_port\": 2}");
}

}  // namespace telegram_guest_test
}  // namespace virezov
