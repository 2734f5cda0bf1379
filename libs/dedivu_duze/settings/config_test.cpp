/*
 * Tests the folder rules under controlled environment variables, the exact text and file modes of
 * a saved default record, and load's positioned error messages. It also covers defaults for absent
 * keys, load_or_default and edit, and how who_can builds and queries the people list. EnvGuard
 * with std::nullopt unsets a variable for its scope.
 */
#include "dedivu_duze/settings/config.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze::config {
namespace settings_config_test {

using testsupport::EnvGuard;
using testsupport::TempDir;

// Three setups: USERPROFILE over HOME, empty values, and nothing set.
TEST(Folders, HomeAndStateRules) {
  {
    EnvGuard up("USERPROFILE", "/win"), home("HOME", "/home/u"), st("AMBREL_STATE_DIR", std::nullopt);
    EXPECT_EQ(home_dir(), "/win");
    EXPECT_EQ(state_dir(), "/win/.ambrel");
  }
  {
    // An empty HOME counts as set ("" home), but an empty AMBREL_STATE_DIR does not, so the state
    // folder is "" / ".ambrel".
    EnvGuard up("USERPROFILE", std::nullopt), home("HOME", ""), st("AMBREL_STATE_DIR", "");
    EXPECT_EQ(home_dir(), "");
    EXPECT_EQ(state_dir(), ".ambrel");
    EXPECT_EQ(path(), ".ambrel/ambrel.json");
  }
  {
    EnvGuard up("USERPROFILE", std::nullopt), home("HOME", std::nullopt), st("AMBREL_STATE_DIR", "/s");
    EXPECT_EQ(home_dir(), ".");
    EXPECT_EQ(state_dir(), "/s");
    ::setenv("AMBREL_STATE_DIR", "/t", 1);
    // state_dir re-reads the environment on each call, so the change is seen at once.
    EXPECT_EQ(state_dir(), "/t");
  }
}

// tools_runtime_dir takes the state folder from its caller, so these checks pass state_dir() or a
// fixed path.
TEST(Folders, ToolsRuntimeFolder) {
  {
    // The state folder's, where the ffmpeg component installs it.
    EnvGuard rt("AMBREL_RUNTIME", std::nullopt), up("USERPROFILE", std::nullopt), home("HOME", "/home/u"),
        st("AMBREL_STATE_DIR", "/s"), app("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(tools_runtime_dir(state_dir()), "/s/runtime");
    EXPECT_EQ(local_app_data(), std::nullopt);
  }
  {
    // Without a state folder of its own that is the home folder's.
    EnvGuard rt("AMBREL_RUNTIME", std::nullopt), up("USERPROFILE", std::nullopt), home("HOME", "/home/u"),
        st("AMBREL_STATE_DIR", std::nullopt);
    EXPECT_EQ(tools_runtime_dir(state_dir()), "/home/u/.ambrel/runtime");
  }
  {
    // Set to nothing is set: the relative empty path, not the default.
    EnvGuard rt("AMBREL_RUNTIME", ""), home("HOME", "/home/u"), app("LOCALAPPDATA", "C:/Users/u/AppData/Local");
    // The state argument "/s" is ignored once AMBREL_RUNTIME is set, even to "".
    EXPECT_EQ(tools_runtime_dir("/s"), "");
    EXPECT_EQ(local_app_data(), "C:/Users/u/AppData/Local");
  }
}

// Saves the defaults under a folder that does not exist yet, then checks the text against the
// golden file, a load back, 0600 on the file and 0700 on its new parent.
TEST(Settings, DefaultRecordSavedIsTheGoldenFileAndLoadsBackEqual) {
  TempDir tmp;
  // USERPROFILE is unset so the default paths come from HOME and stay the same as in the golden
  // file.
  EnvGuard up("USERPROFILE", std::nullopt), home("HOME", "/home/u");
  Config c = Config::defaults();
  fs::path file = tmp / "a/b/ambrel.json";
  c.save(file);
  EXPECT_EQ(
      testsupport::read_file(file),
      testsupport::read_file(fs::path(VIREZOV_SOURCE_DIR) / "libs/dedivu_duze/settings/testdata/ambrel.default.json"));
  EXPECT_EQ(Config::load(file), c);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masks out the file type bits and compares only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The file may hold a proxy password: one that others could read is made private.
TEST(Settings, SaveMakesAnExistingFilePrivate) {
  TempDir tmp;
  fs::path file = tmp / "ambrel.json";
  testsupport::write_file(file, "{}");
  ::chmod(file.c_str(), 0644);
  // The existing "{}" is replaced, and the 0644 mode is narrowed rather than kept.
  Config::defaults().save(file);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Returns the exception text of a load, or "ok" when the text loads.
std::string load_fault(const std::string& text) {
  TempDir tmp;
  testsupport::write_file(tmp / "ambrel.json", text);
  try {
    Config::load(tmp / "ambrel.json");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

// base is 52 characters, so "{"+base ends at column 53. Columns point at a token's last character:
// the duplicate `mode` key ends at 60, and link_port's value 0 sits at 67 while 65535 ends at 71.
TEST(Settings, LoadFaults) {
  const std::string base = R"("mode":"standalone","workspace":"/w","data_dir":"/d")";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF{" + base + "}", "ok"},
      {"{" + base + ",\"unknown\":{\"x\":[1]}} \n\t", "ok"},
      {"{" + base + ",\"local_model\":null}", "ok"},
      {"{" + base + ",\"mode\":\"node\"}", "duplicate field `mode` at line 1 column 60"},
      {R"({"mode":"node","workspace":"/w"})", "missing field `data_dir` at line 1 column 32"},
      {R"({"mode":"node","workspace":null,"data_dir":"/d"})",
       "invalid type: null, expected a string at line 1 column 31"},
      {"{" + base + ",\"link_port\":null}", "invalid type: null, expected u16 at line 1 column 70"},
      {"{" + base + ",\"link_port\":70000}", "invalid value: integer `70000`, expected u16 at line 1 column 71"},
      {"{" + base + ",\"link_port\":0}",
       "invalid value: integer `0`, expected a port from 1 to 65534 at line 1 column 67"},
      {"{" + base + ",\"link_port\":65535}",
       "invalid value: integer `65535`, expected a port from 1 to 65534 at line 1 column 71"},
      {"{" + base + R"(,"mailbox":{"host":"m","port":70000,"user":"u"}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 88"},
      {"{" + base + R"(,"mailbox":{"host":"m","port":993}})", "missing field `user` at line 1 column 87"},
      {"{" + base + R"(,"mailbox":{"host":"m","user":"u","folder":null}})",
       "invalid type: null, expected a string at line 1 column 100"},
      {"{" + base + R"(,"mailbox":{"host":"m","host":"n","user":"u"}})", "duplicate field `host` at line 1 column 82"},
      {"{" + base + ",\"channel\":\"nightly\"}",
       "unknown variant `nightly`, expected one of `dev`, `beta`, `stable` at line 1 column 73"},
      {"{" + base + "} x", "trailing characters at line 1 column 56"},
      {"{" + base, "EOF while parsing an object at line 1 column 53"},
      {"{" + base + ",\"people\":[{\"id\":\"1\"}]}", "missing field `can` at line 1 column 74"},
      {"{\"mode\":\"\xff\"}", "stream did not contain valid UTF-8"},
  };
  // Printing the input on failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(load_fault(c.text), c.want) << c.text;
}

// The mailbox without port or folder shows the Mailbox defaults filled in on load.
TEST(Settings, AbsentKeysTakeTheirValuesAndBrokenFilesGiveTheDefault) {
  TempDir tmp;
  EnvGuard up("USERPROFILE", std::nullopt), home("HOME", "/h");
  testsupport::write_file(tmp / "ambrel.json",
                          R"({"mode":"standalone","workspace":"/w","data_dir":"/d","mailbox":{"host":"m","user":"u"},
                              "people":[{"id":"7","can":["video","chat"]}]})");
  Config c = Config::load(tmp / "ambrel.json");
  EXPECT_EQ(c.mode, manifest::Mode::Standalone);
  EXPECT_EQ(c.link_port, 19200);
  EXPECT_EQ(c.channel, Channel::Stable);
  EXPECT_EQ(c.sandbox_level, sandbox::Level::Project);
  ASSERT_TRUE(c.mailbox);
  EXPECT_EQ(c.mailbox->port, 993);
  EXPECT_EQ(c.mailbox->folder, "INBOX");
  // Writing keeps the order of `can`.
  EXPECT_NE(c.to_text().find("\"can\": [\n        \"video\",\n        \"chat\"\n      ]"), std::string::npos);

  // This file lacks the required data_dir; link_port 1 itself is valid.
  testsupport::write_file(tmp / "broken.json", R"({"mode":"standalone","workspace":"/w","link_port":1})");
  EXPECT_EQ(Config::load_or_default(tmp / "broken.json"), Config::defaults());
  EXPECT_EQ(Config::load_or_default(tmp / "missing.json"), Config::defaults());
  // load_or_default must not create the missing file.
  EXPECT_FALSE(fs::exists(tmp / "missing.json"));
}

// Two edits in a row, then one over a broken file.
TEST(Settings, EditChangesOneKeyAndLeavesAnUnreadableFileAlone) {
  TempDir tmp;
  auto file = tmp / "ambrel.json";
  // With no file yet, edit starts from the defaults and creates the file.
  Config::edit(file, [](Config& c) { c.cloud_proxy = "socks5://h:1"; });  // no file yet: the defaults
  auto expected = Config::defaults();
  expected.cloud_proxy = "socks5://h:1";
  EXPECT_EQ(Config::load(file), expected);

  Config::edit(file, [](Config& c) { c.link_port = 2; });
  expected.link_port = 2;
  // Only link_port changes; the proxy from the first edit stays.
  EXPECT_EQ(Config::load(file), expected) << "the other keys are kept";

  testsupport::write_file(file, "{\"mode\": 1");
  try {
    Config::edit(file, [](Config& c) { c.link_port = 3; });
    ADD_FAILURE() << "a broken file was written over";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("настройки " + file.string() + " не читаются: "));
  }
  // The broken text is still there byte for byte.
  EXPECT_EQ(testsupport::read_file(file), "{\"mode\": 1");
}

// who_can from the id list first, then from an explicit people list.
TEST(People, WhoCan) {
  Config c = Config::defaults();
  EXPECT_TRUE(c.who_can().empty());
  c.telegram_allow_from = {"1", "2", "3"};
  people::People p = c.who_can();
  ASSERT_EQ(p.list.size(), 3u);
  EXPECT_EQ(p.list[0], people::Person::owner("1"));
  // The owner made from the first id gets all 7 skills.
  EXPECT_EQ(p.list[0].can.size(), 7u);
  EXPECT_EQ(p.list[2].name, "гость 2");
  EXPECT_EQ(p.refusal("2", people::Skill::Chat),
            "Это (разговор) вам не открыто. Доступно: картинки, правки текста, ролики.");
  EXPECT_FALSE(p.may("2", people::Skill::Chat));
  EXPECT_TRUE(p.may("2", people::Skill::Video));
  // An id in neither list may do nothing and gets no refusal text at all.
  EXPECT_FALSE(p.may("9", people::Skill::Video));
  EXPECT_FALSE(p.refusal("9", people::Skill::Video));

  // A people list wins over the id list; the first of two equal ids counts.
  c.people.list = {{"5", " Аня ", {people::Skill::Meetings}}, {"5", "other", {people::Skill::Chat}}, {"6", "", {}}};
  p = c.who_can();
  // ids() keeps the duplicate entry; it does not collapse equal ids.
  EXPECT_EQ(p.ids(), (std::vector<std::string>{"5", "5", "6"}));
  EXPECT_FALSE(p.may("5", people::Skill::Chat));
  EXPECT_EQ(p.refusal("6", people::Skill::Chat), "Это (разговор) вам не открыто. Доступно: ничего.");
  // The owner's name is the first entry's name with its white space trimmed.
  EXPECT_EQ(p.owner_name(), "Аня");
  // Unicode white space (no-break and ideographic spaces, U+2028) is trimmed too.
  for (const char* name : {"\u00a0Аня\u3000", "\u2028Аня\t"}) {
    c.people.list[0].name = name;
    EXPECT_EQ(c.who_can().owner_name(), "Аня") << name;
  }
  for (const char* name : {"хозяин", "\u00a0хозяин ", "\u2003"}) {
    c.people.list[0].name = name;
    // A name that is empty after trimming, or equal to that reserved word after trimming, gives no
    // owner name.
    EXPECT_EQ(c.who_can().owner_name(), std::nullopt) << name;
  }
}

}  // namespace settings_config_test
}  // namespace dedivu_duze::config
