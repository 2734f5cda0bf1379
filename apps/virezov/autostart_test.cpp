// `install` and `uninstall` as a user runs them: the built binary with HOME in a
// temporary folder and a fake `launchctl` on PATH that notes its calls.
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>

#include "support/testsupport.hpp"

namespace virezov_autostart_test {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Replaces every occurrence in one pass. Each next search starts just past the inserted `to`, so a
// replacement that itself contains `from` is not rewritten a second time.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Each test gets its own temporary HOME and a separate temporary folder for the fake launchctl and
// its call log. Nothing a test writes or records can reach another test.
class Autostart : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin.path() / "fake");
    // The fake appends its whole argument list as one line to the file named by
    // FAKE_LAUNCHCTL_LOG. `load` writes one line to stderr and exits with FAKE_LOAD_STATUS;
    // `unload` exits with FAKE_UNLOAD_STATUS. Both statuses are 0 when unset.
    write_file(bin.path() / "fake" / "launchctl",
               "#!/bin/sh\n"
               "echo \"$*\" >> \"$FAKE_LAUNCHCTL_LOG\"\n"
               "case \"$1\" in\n"
               "  load) echo 'launchctl: loading' >&2; exit \"${FAKE_LOAD_STATUS:-0}\" ;;\n"
               "  unload) exit \"${FAKE_UNLOAD_STATUS:-0}\" ;;\n"
               "esac\n");
    // owner_all includes the execute bit; without it the script found on PATH could not be run.
    fs::permissions(bin.path() / "fake" / "launchctl", fs::perms::owner_all);
  }

  // `emplace` never overwrites a key, so whatever the test passes wins over these defaults. This
  // is how a case removes HOME with nullopt, or narrows PATH to the folder that lacks the fake.
  testsupport::Run virezov(const std::string& command, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("HOME", home.path().string());
    env.emplace("USERPROFILE", std::nullopt);
    env.emplace("AMBREL_STATE_DIR", (home.path() / "state").string());
    // The fake folder comes first on PATH, so its launchctl is found before any in /usr/bin or
    // /bin.
    env.emplace("PATH", (bin.path() / "fake").string() + ":/usr/bin:/bin");
    env.emplace("FAKE_LAUNCHCTL_LOG", calls_file().string());
    return testsupport::run({testsupport::virezov(), command}, env);
  }

  fs::path plist() const { return home.path() / "Library" / "LaunchAgents" / "com.ambrel.brain.plist"; }
  fs::path calls_file() const { return bin.path() / "calls"; }
  // No log file means launchctl was never started; that reads as the empty string.
  std::string calls() const { return fs::exists(calls_file()) ? read_file(calls_file()) : ""; }

  testsupport::TempDir home;
  testsupport::TempDir bin;
};

TEST_F(Autostart, InstallWritesTheEntryAndLoadsIt) {
  const std::string exe = fs::canonical(testsupport::virezov()).string();
  const std::string log = home.path().string() + "/Library/Logs/ambrel.log";
  std::string want = read_file(VIREZOV_SOURCE_DIR "/libs/platform/testdata/agent.plist");
  // The binary's path is replaced before the home prefix, because it begins with that prefix and
  // would otherwise be only partly rewritten.
  want = replace_all(want, "/Users/owner/bin/virezov", exe);
  want = replace_all(want, "/Users/owner", home.path().string());
  const std::string lines = "мозг в автозапуске: " + plist().string() + "\nжурнал: " + log +
                            "\nостановить насовсем: virezov uninstall\n";

  // The first unload finds nothing loaded and fails; that is ignored.
  auto first = virezov("install", {{"FAKE_UNLOAD_STATUS", "3"}});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, lines);
  EXPECT_EQ(first.err, "launchctl: loading\n");  // launchctl's own streams pass through
  EXPECT_EQ(read_file(plist()), want);
  // Unload runs before load, so a previously loaded entry is dropped before the new one is loaded
  // with -w.
  EXPECT_EQ(calls(), "unload " + plist().string() + "\nload -w " + plist().string() + "\n");

  // Again: the entry is rewritten in place and loaded afresh.
  write_file(plist(), "stale");
  auto second = virezov("install");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, lines);
  EXPECT_EQ(read_file(plist()), want);
  // Exactly one file is left in LaunchAgents, so rewriting the stale entry leaves no temporary or
  // backup file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(plist().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Autostart, InstallFailures) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;  // the whole of standard error, or its start when `prefix`
    bool prefix;
    bool written;  // the entry is on disk anyway
    std::string calls;
  };
  const std::string p = plist().string();
  const Case cases[] = {
      {"load refused",
       {{"FAKE_LOAD_STATUS", "5"}},
       "launchctl: loading\nError: launchctl не принял службу: exit status: 5\n",
       false,
       true,
       "unload " + p + "\nload -w " + p + "\n"},
      {"no launchctl",
       {{"PATH", bin.path().string()}},
       "Error: не запустить launchctl: No such file or directory\n",
       false,
       true,
       ""},
      {"no HOME", {{"HOME", std::nullopt}}, "Error: не найден HOME\n", false, false, ""},
      {"empty HOME", {{"HOME", ""}}, "Error: не найден HOME\n", false, false, ""},
      {"HOME not UTF-8", {{"HOME", home.path().string() + "/\xff"}}, "Error: не найден HOME\n", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no entry and no call log, so `written` and `calls` describe that case
    // alone.
    fs::remove_all(home.path() / "Library");
    fs::remove(calls_file());
    auto r = virezov("install", c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.prefix) EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    else EXPECT_EQ(r.err, c.err);
    // In both launchctl cases the entry is already on disk when launchctl fails. In the HOME cases
    // it fails before anything is written.
    EXPECT_EQ(fs::exists(plist()), c.written);
    EXPECT_EQ(calls(), c.calls);
  }
  // A HOME ending in a non-UTF-8 byte is refused before anything is created under it.
  EXPECT_FALSE(fs::exists(home.path() / "\xff"));
}

TEST_F(Autostart, Uninstall) {
  // ASSERT, not EXPECT: the checks after this need an installed entry.
  ASSERT_EQ(virezov("install").status, 0);
  fs::remove(calls_file());

  // A failing unload does not stop uninstall; the entry is still deleted and the status stays 0.
  auto r = virezov("uninstall", {{"FAKE_UNLOAD_STATUS", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "мозг убран из автозапуска\n");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(calls(), "unload " + plist().string() + "\n");

  // Nothing to remove, and no launchctl at all: still done.
  r = virezov("uninstall", {{"PATH", bin.path().string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "мозг убран из автозапуска\n");

  // An entry that cannot be deleted is reported, not claimed gone.
  fs::create_directories(plist() / "inside");
  r = virezov("uninstall");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind at position 0 checks only the prefix; the system's reason after the path is left
  // unchecked.
  EXPECT_EQ(r.err.rfind("Error: файл автозапуска не удалился: " + plist().string() + ": ", 0), 0u) << r.err;
  EXPECT_TRUE(fs::exists(plist()));

  r = virezov("uninstall", {{"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: не найден HOME\n");
}

}  // namespace virezov_autostart_test
