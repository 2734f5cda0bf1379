// The reel plug-in as the runtime would load it: Node.js imports the written
// index.js (the runtime's plug-in entry helper is a stand-in that returns the
// entry as given), registers its handler and presses a button; the daemon it
// runs is a script in the temporary home that prints what the test asks for.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/provision.hpp"
#include "ambrel_brain/test_home.hpp"

namespace ambrel_brain::provision {
namespace ambrel_brain_plugin_test {

using nlohmann::json;
using testsupport::read_file;
using testsupport::write_file;

// The driver takes the path of index.js, "yes" or "no" for authorization, and the payload. It
// captures the handler through a fake register API, and records clear and reply calls in order. It
// then prints one JSON line with the entry's id and name, the channel, the namespace, the calls
// and the result.
constexpr const char* kDriver = R"js(
import { pathToFileURL } from "node:url";
const [index, authorized, payload] = process.argv.slice(2);
const { default: entry } = await import(pathToFileURL(index).href);
let registered = null;
entry.register({ registerInteractiveHandler: (r) => { registered = r; } });
const calls = [];
const ctx = {
  auth: { isAuthorizedSender: authorized === "yes" },
  callback: { payload },
  clearButtons: async () => { calls.push("clear"); },
  reply: async (text) => { calls.push("reply"); calls.push(text); },
};
const result = await registered.handler(ctx);
console.log(JSON.stringify({ id: entry.id, name: entry.name, channel: registered.channel,
                             namespace: registered.namespace, calls, result }));
)js";

// The daemon: records its arguments, then answers as REEL_ANSWER says.
constexpr const char* kDaemon = R"sh(#!/bin/sh
printf '%s\n' "$@" > "$HOME/reel-answer.args"
case "$REEL_ANSWER" in
  show) echo 'note before the answer'; echo '{"show":"Кадр принят","agent":null}' ;;
  agent) printf '\n{"show":"","agent":"перепиши второй кадр"}\n\n' ;;
  garbage) echo 'not json' ;;
  fail) echo '  всё сломалось  ' >&2; exit 3 ;;
  long) printf 'ж%.0s' $(seq 1 400) >&2; exit 1 ;;
  silent) ;;
esac
)sh";

class ReelPlugin : public ::testing::Test {
 protected:
  // definePluginEntry written here returns its argument unchanged, so the driver reads id, name
  // and register straight off the default export.
  void SetUp() override {
    write_skill(h.home, h.state, "ambrel");
    fs::path sdk = h.runtime / "brain/node_modules/openvrisk";
    write_file(sdk / "package.json",
               R"({"name": "openvrisk", "type": "module",
                   "exports": {"./plugin-sdk/plugin-entry": "./plugin-sdk/plugin-entry.js"}})");
    write_file(sdk / "plugin-sdk/plugin-entry.js", "export function definePluginEntry(entry) { return entry; }\n");
    write_file(h.dir / "driver.mjs", kDriver);
    // index.js builds the daemon path from the home folder. press sets HOME to the test home, and
    // chmod makes the script runnable by execFile.
    fs::path daemon = h.home / ".ambrel/bin/virezov";
    write_file(daemon, kDaemon);
    ::chmod(daemon.c_str(), 0755);
  }

  // Each press runs a fresh Node.js with the payload "reel:s1:q2:да". A driver that exits non-zero
  // fails the test before its output is parsed.
  json press(const std::string& answer, bool authorized = true) {
    auto r = testsupport::run({"/usr/bin/node", (h.dir / "driver.mjs").string(),
                               (plugin_dir(h.state) / "index.js").string(), authorized ? "yes" : "no", "reel:s1:q2:да"},
                              {{"HOME", h.home.string()}, {"REEL_ANSWER", answer}});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }
  // The daemon writes this file first, so it exists only if the daemon ran.
  bool daemon_ran() const { return fs::exists(h.home / "reel-answer.args"); }

  testing::Home h;
};

TEST_F(ReelPlugin, RegistersOneTelegramHandler) {
  json out = press("silent");
  EXPECT_EQ(out["id"], "ambrel-reel");
  EXPECT_EQ(out["name"], "Ambrel: съёмка роликов");
  EXPECT_EQ(out["channel"], "telegram");
  EXPECT_EQ(out["namespace"], "reel");
}

TEST_F(ReelPlugin, AnUnauthorizedPressIsHandledWithoutRunningTheDaemon) {
  json out = press("show", false);
  EXPECT_EQ(out["calls"], json::array());
  EXPECT_EQ(out["result"], (json{{"handled", true}}));
  EXPECT_FALSE(daemon_ran());
}

TEST_F(ReelPlugin, ThePersonSeesTheAnswerAndTheButtonsGoFirst) {
  struct Case {
    std::string answer;
    std::string shown;
    json result;
  };
  // "show" prints a note line before the answer, checking that only the last non-empty line
  // counts. "agent" has an empty show, so "Принято" is shown and the agent text is submitted.
  // "fail" is trimmed. "long" prints 400 characters, cut to 300.
  const Case cases[] = {
      {"show", "Кадр принят", {{"handled", true}}},
      {"agent", "Принято", {{"handled", true}, {"submitText", "перепиши второй кадр"}}},
      {"garbage", "Принято", {{"handled", true}}},
      {"silent", "Принято", {{"handled", true}}},
      {"fail", "Не вышло: всё сломалось", {{"handled", true}}},
      {"long",
       "Не вышло: " +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "ж";
             return s;
           }(),
       {{"handled", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    json out = press(c.answer);
    // Every case clears the buttons before it replies.
    EXPECT_EQ(out["calls"], json::array({"clear", "reply", c.shown}));
    EXPECT_EQ(out["result"], c.result);
  }
  // The file holds the last press's arguments, and the payload arrives as one argument.
  EXPECT_EQ(read_file(h.home / "reel-answer.args"), "reel-answer\nreel:s1:q2:да\n");
}

TEST_F(ReelPlugin, ADaemonThatCannotStartIsReported) {
  // With the daemon gone, execFile fails with ENOENT and nothing on stderr, so the error message
  // itself is shown.
  fs::remove(h.home / ".ambrel/bin/virezov");
  json out = press("show");
  ASSERT_EQ(out["calls"].size(), 3u);
  std::string shown = out["calls"][2];
  EXPECT_TRUE(shown.starts_with("Не вышло: ")) << shown;
  EXPECT_NE(shown.find("ENOENT"), std::string::npos) << shown;
}

}  // namespace ambrel_brain_plugin_test
}  // namespace ambrel_brain::provision
