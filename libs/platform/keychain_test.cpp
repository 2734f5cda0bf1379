#include "platform/keychain.hpp"

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace platform_keychain_test {

using namespace testsupport;
namespace keychain = platform::keychain;
using Status = keychain::Answer::Status;

class KeychainTest : public ::testing::Test {
 protected:
  TempDir dir;
  // A nested folder that does not exist yet, so the first put must create it.
  fs::path file = dir / "nested" / "keychain";
  EnvGuard file_env{"VIREZOV_KEYCHAIN_FILE", file.string()};
  EnvGuard mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
};

TEST_F(KeychainTest, KeepsItemsPerServiceAndAccountInAPrivateFile) {
  EXPECT_EQ(keychain::find("svc", "A").status, Status::NotFound);
  EXPECT_FALSE(fs::exists(file)) << "a lookup writes nothing";

  // Values of any bytes come back exactly; an item is replaced in place.
  const std::string odd = "line one\nline two = \"quoted\" ключ \t";
  ASSERT_TRUE(keychain::put("svc", "A", "first").ok());
  ASSERT_TRUE(keychain::put("svc", "A", odd).ok());
  // An empty password is a stored value, found as Ok rather than NotFound.
  ASSERT_TRUE(keychain::put("svc", "B", "").ok());
  ASSERT_TRUE(keychain::put("other", "A", "elsewhere").ok());

  auto a = keychain::find("svc", "A");
  ASSERT_EQ(a.status, Status::Ok);
  EXPECT_EQ(a.value, odd);
  auto b = keychain::find("svc", "B");
  ASSERT_EQ(b.status, Status::Ok);
  EXPECT_EQ(b.value, "");
  EXPECT_EQ(keychain::find("other", "A").value, "elsewhere");
  EXPECT_EQ(keychain::find("svc", "a").status, Status::NotFound) << "accounts compare exactly";

  // Both the file and the folder made for it are private to the user.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(read_file(file).find("first"), std::string::npos);

  EXPECT_EQ(keychain::erase("svc", "A").status, Status::Ok);
  EXPECT_EQ(keychain::erase("svc", "A").status, Status::NotFound);
  EXPECT_EQ(keychain::find("svc", "A").status, Status::NotFound);
  EXPECT_EQ(keychain::find("other", "A").value, "elsewhere");
}

TEST_F(KeychainTest, FileLocationFollowsTheEnvironment) {
  // Each case gives XDG_DATA_HOME, unset when nullopt, and the path a put must create: only an
  // absolute value is used, while unset, empty and relative values fall back to HOME.
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  } cases[] = {
      {(dir / "xdg").string(), dir / "xdg" / "virezov" / "keychain"},
      {std::nullopt, dir / "home" / ".local" / "share" / "virezov" / "keychain"},
      {"", dir / "home" / ".local" / "share" / "virezov" / "keychain"},
      {"relative", dir / "home" / ".local" / "share" / "virezov" / "keychain"},
  };
  // Cleared so the location is derived from XDG_DATA_HOME and HOME instead of the fixture's file.
  EnvGuard no_file("VIREZOV_KEYCHAIN_FILE", std::nullopt);
  EnvGuard home("HOME", (dir / "home").string());
  for (const auto& c : cases) {
    EnvGuard xdg("XDG_DATA_HOME", c.xdg);
    ASSERT_TRUE(keychain::put("svc", "A", "v").ok());
    EXPECT_TRUE(fs::exists(c.expected)) << c.expected;
    // Both candidate folders are removed so the next case cannot pass on a file an earlier case
    // made.
    fs::remove_all(dir / "xdg");
    fs::remove_all(dir / "home");
  }
}

TEST_F(KeychainTest, RefusingOrDamagedKeychainAnswersErrorAndKeepsItsFile) {
  ASSERT_TRUE(keychain::put("svc", "A", "v").ok());
  const std::string before = read_file(file);
  {
    // An unknown mode answers like "refuse": every call gives Error with a message.
    for (const char* mode : {"refuse", "sideways"}) {
      EnvGuard m("VIREZOV_KEYCHAIN_MODE", mode);
      for (const auto& a : {keychain::find("svc", "A"), keychain::put("svc", "A", "w"), keychain::erase("svc", "A")}) {
        EXPECT_EQ(a.status, Status::Error) << mode;
        EXPECT_FALSE(a.error.empty());
      }
    }
  }
  EXPECT_EQ(read_file(file), before);

  // One valid line followed by a damaged one: the whole file is refused, not just the bad line.
  write_file(file, before + "not hex\n");
  EXPECT_EQ(keychain::find("svc", "A").status, Status::Error);
  EXPECT_EQ(keychain::put("svc", "B", "w").status, Status::Error);
  EXPECT_EQ(read_file(file), before + "not hex\n") << "a damaged file is never written over";
}

}  // namespace platform_keychain_test
