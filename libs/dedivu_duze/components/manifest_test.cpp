/*
 * Tests the manifest reader parse and the placeholder helpers expand and argv. parse is checked
 * for its defaults when only id, name and kind are given, for reading every key at each nesting
 * level while skipping unknown keys, for the health and probe variants, and for the exact text and
 * position of the first fault. expand and argv are checked to replace known names only, to
 * substitute a value once without rescanning it, and to keep each expanded value a single
 * argument.
 */
#include "dedivu_duze/components/manifest.hpp"

#include <gtest/gtest.h>

namespace dedivu_duze::manifest {
namespace components_manifest_test {

// Returns the text of the common::json::Error that parse throws, or "ok" when the text parses.
// Other exception types are not caught here and would fail the test.
std::string fault(std::string_view text) {
  try {
    parse(text);
  } catch (const common::json::Error& e) {
    return e.what();
  }
  return "ok";
}

// Comparing with a default-built Manifest that holds only the three keys requires every other
// field to equal its default. The checks that follow spell out those defaults: restart OnFailure,
// start_grace_s 45, zero resources, and no optional sections.
TEST(ManifestReader, OnlyTheRequiredKeysGiveTheDefaults) {
  Manifest m = parse(R"({"id": "a", "name": "A", "kind": "tool"})");
  Manifest want;
  want.id = "a";
  want.name = "A";
  want.kind = Kind::Tool;
  EXPECT_EQ(m, want);
  EXPECT_TRUE(m.modes.empty());
  EXPECT_FALSE(m.install || m.probe || m.start || m.health || m.description || m.explain);
  EXPECT_EQ(m.restart, RestartPolicy::OnFailure);
  EXPECT_EQ(m.start_grace_s, 45u);
  EXPECT_EQ(m.resources, (Resources{0, 0}));
  EXPECT_TRUE(m.depends_on.empty());
}

// Key order does not matter, and unknown keys, even nested ones like "extra" or "nobody", are
// skipped. An explicit null for an optional key reads as absent. A repeated key inside env keeps
// the last value, unlike repeated struct fields, which are faults.
TEST(ManifestReader, EveryKeyAtEveryLevelWithUnknownKeysSkipped) {
  Manifest m = parse(R"({
    "zzz": {"anything": [1, {"x": null}]},
    "depends_on": ["b", "c"],
    "id": "svc", "name": "Сервис", "kind": "service",
    "description": null, "explain": "почему",
    "modes": ["node", "standalone"],
    "install": {"winget": "W.Id", "brew": "f", "extra": 1,
                "cmd": {"cmd": "c"}, "windows": null,
                "macos": {"cmd": "bash", "args": ["-c", "x"], "env": {"K": "1", "K": "2"},
                          "secrets": ["S"], "cwd": "{home}", "extra": true}},
    "probe": {"path": "{whisper_cli}"},
    "start": {"cmd": "{node}", "args": []},
    "restart": "never",
    "health": {"command": {"cmd": "check", "interval_s": 5, "nobody": "knows"}},
    "start_grace_s": 0,
    "resources": {"ram_mb": 7, "other": "x"}
  })");
  EXPECT_EQ(m.id, "svc");
  EXPECT_EQ(m.kind, Kind::Service);
  EXPECT_EQ(m.description, std::nullopt);
  EXPECT_EQ(m.explain, "почему");
  EXPECT_EQ(m.modes, (std::vector{Mode::Node, Mode::Standalone}));
  ASSERT_TRUE(m.install);
  EXPECT_EQ(m.install->winget, "W.Id");
  EXPECT_EQ(m.install->brew, "f");
  EXPECT_EQ(m.install->cmd, (Command{"c", {}, {}, {}, {}}));
  EXPECT_EQ(m.install->windows, std::nullopt);
  // Command fields compare in the order cmd, args, env, secrets, cwd. cwd keeps its placeholder
  // text, because parse performs no expansion.
  EXPECT_EQ(m.install->macos, (Command{"bash", {"-c", "x"}, {{"K", "2"}}, {"S"}, "{home}"}));
  EXPECT_EQ(m.probe, Probe(PathProbe{"{whisper_cli}"}));
  EXPECT_EQ(m.start, (Command{"{node}", {}, {}, {}, {}}));
  EXPECT_EQ(m.restart, RestartPolicy::Never);
  // A command health check takes interval_s from inside the check object, and Health pairs the
  // check with that interval.
  EXPECT_EQ(m.health, (Health{Command{"check", {}, {}, {}, {}}, 5}));
  EXPECT_EQ(m.start_grace_s, 0u);
  // ram_mb lands in the second field of Resources, the first stays 0, and "other" is ignored.
  EXPECT_EQ(m.resources, (Resources{0, 7}));
  EXPECT_EQ(m.depends_on, (std::vector<std::string>{"b", "c"}));
}

// A health object names exactly one kind of check. An interval_s missing from it defaults to 15,
// and null means no health check at all. A probe is either a command or a path.
TEST(ManifestReader, HealthVariants) {
  auto health = [](std::string_view h) {
    return parse(std::string(R"({"id":"a","name":"A","kind":"service","health":)") + std::string(h) + "}").health;
  };
  EXPECT_EQ(health(R"({"process": {}})"), (Health{ProcessCheck{}, 15}));
  EXPECT_EQ(health(R"({"process": {"interval_s": 2}})"), (Health{ProcessCheck{}, 2}));
  EXPECT_EQ(health(R"({"http": {"url": "http://h/x"}})"), (Health{HttpCheck{"http://h/x"}, 15}));
  EXPECT_EQ(health(R"({"tcp": {"interval_s": 1, "addr": "127.0.0.1:1"}})"), (Health{TcpCheck{"127.0.0.1:1"}, 1}));
  EXPECT_EQ(health("null"), std::nullopt);
  EXPECT_EQ(parse(R"({"id":"a","name":"A","kind":"tool","probe":{"command":{"cmd":"x","args":["-v"]}}})").probe,
            Probe(Command{"x", {"-v"}, {}, {}, {}}));
  EXPECT_EQ(parse(R"({"id":"a","name":"A","kind":"tool","probe":null})").probe, std::nullopt);
}

// Each text yields only its first fault, with the line and column of the character being read when
// the fault was found. For example, column 12 is the closing brace of {"name":"n"}. Enum names are
// case-sensitive, start_grace_s and ram_mb must be non-negative integers, health and probe must be
// objects with a single known key, and data after the object is a fault.
TEST(ManifestReader, FaultsReportTheFirstProblemWithItsPosition) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
      {R"({"name":"n","id":"a"})", "missing field `kind` at line 1 column 21"},
      {R"({"id":"a","name":"n","kind":"tool","id":"b"})", "duplicate field `id` at line 1 column 39"},
      {R"({"id":"a","name":"n","kind":"Service"})",
       "unknown variant `Service`, expected `service` or `tool` at line 1 column 37"},
      {R"({"id":"a","name":"n","kind":1})", "expected value at line 1 column 29"},
      {R"({"id":"a","name":"n","kind":"tool","restart":"sometimes"})",
       "unknown variant `sometimes`, expected one of `on-failure`, `always`, `never` at line 1 column 56"},
      {R"({"id":"a","name":"n","kind":"tool","modes":["Node"]})",
       "unknown variant `Node`, expected one of `recorder`, `node`, `standalone` at line 1 column 50"},
      {R"({"id":"a","name":"n","kind":"tool","modes":null})",
       "invalid type: null, expected a sequence at line 1 column 47"},
      {R"({"id":"a","name":"n","kind":"tool","start":"x"})",
       "invalid type: string \"x\", expected struct Command at line 1 column 46"},
      {R"({"id":"a","name":"n","kind":"tool","probe":{"command":"x"}})",
       "invalid type: string \"x\", expected struct Command at line 1 column 57"},
      {R"({"id":"a","name":"n","kind":"tool","probe":"path"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 49"},
      {R"({"id":"a","name":"n","kind":"tool","probe":{"file":"x"}})",
       "unknown variant `file`, expected `command` or `path` at line 1 column 50"},
      {R"({"id":"a","name":"n","kind":"tool","start":{"args":[]}})", "missing field `cmd` at line 1 column 54"},
      {R"({"id":"a","name":"n","kind":"tool","start":{"cmd":"x","env":{"A":1}}})",
       "invalid type: integer `1`, expected a string at line 1 column 66"},
      {R"({"id":"a","name":"n","kind":"tool","health":"process"})",
       "invalid type: unit variant, expected struct variant at line 1 column 53"},
      {R"({"id":"a","name":"n","kind":"tool","health":{}})", "expected value at line 1 column 46"},
      {R"({"id":"a","name":"n","kind":"tool","health":{"http":{"url":"u"},"tcp":{"addr":"a"}}})",
       "expected value at line 1 column 63"},
      {R"({"id":"a","name":"n","kind":"tool","health":3})", "expected value at line 1 column 45"},
      {R"({"id":"a","name":"n","kind":"tool","health":{"http":{}}})", "missing field `url` at line 1 column 54"},
      {R"({"id":"a","name":"n","kind":"tool","health":{"tcp":{"interval_s":1}}})",
       "missing field `addr` at line 1 column 67"},
      {R"({"id":"a","name":"n","kind":"tool","health":{"command":{"interval_s":1}}})",
       "missing field `cmd` at line 1 column 71"},
      {R"({"id":"a","name":"n","kind":"tool","health":{"command":{"cmd":"x","interval_s":1,"interval_s":2}}})",
       "duplicate field `interval_s` at line 1 column 93"},
      {R"({"id":"a","name":"n","kind":"tool","start_grace_s":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {R"({"id":"a","name":"n","kind":"tool","start_grace_s":45.5})",
       "invalid type: floating point `45.5`, expected u64 at line 1 column 55"},
      {R"({"id":"a","name":"n","kind":"tool","start_grace_s":"45"})",
       "invalid type: string \"45\", expected u64 at line 1 column 55"},
      {R"({"id":"a","name":"n","kind":"tool","start_grace_s":null})",
       "invalid type: null, expected u64 at line 1 column 55"},
      {R"({"id":"a","name":"n","kind":"tool","resources":{"ram_mb":-5}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 59"},
      {R"({"id":"a","name":"n","kind":"tool"} {})", "trailing characters at line 1 column 37"},
      {R"([])", "invalid type: sequence, expected struct Manifest at line 1 column 2"},
      // Only the first missing required key is named.
      {R"({"name":"n"} )", "missing field `id` at line 1 column 12"},
      // Faults come in document order: the bad kind stands before the bad id.
      {R"({"kind":"x","id":5})", "unknown variant `x`, expected `service` or `tool` at line 1 column 11"},
      // The reader leaves the byte-order mark to the loader.
      {"\xEF\xBB\xBF{\"id\":\"a\",\"name\":\"n\",\"kind\":\"tool\"}", "expected value at line 1 column 1"},
  };
  // Each failure prints the text that produced it.
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.want) << c.text;
}

// "{{home}}" expands only the inner {home}, leaving "{/h}". An unclosed "{home" and unknown names
// stay as written. "{v}" becomes "{home}", which shows that a substituted value is not scanned
// again.
TEST(ManifestPlaceholders, ExpandReplacesKnownNamesOnly) {
  const Variables vars{{"node", "/rt/node/bin/node"}, {"brain_cli", "/rt/b.mjs"}, {"home", "/h"}, {"v", "{home}"}};
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"{node} {brain_cli} {nosuch}", "/rt/node/bin/node /rt/b.mjs {nosuch}"},
      {"{home}/a:{home}/b", "/h/a:/h/b"},
      {"{{home}}", "{/h}"},
      {"{home", "{home"},
      {"}{home}{", "}/h{"},
      {"no placeholders", "no placeholders"},
      {"", ""},
      // A value is used as it stands, never expanded again.
      {"{v}", "{home}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.in, vars), c.want) << c.in;
}

// argv gives the expanded program, then each expanded argument. A value with spaces or a semicolon
// stays one element, even inside a larger argument like "--x=". env plays no part in argv, so the
// K entry does not appear.
TEST(ManifestPlaceholders, ArgvKeepsEachValueOneArgument) {
  const Variables vars{{"ollama", "/opt/my ollama"}, {"local_model", "a b; c"}};
  Command c{"{ollama}", {"pull", "{local_model}", "--x={local_model}"}, {{"K", "{ollama}"}}, {}, {}};
  EXPECT_EQ(argv(c, vars), (std::vector<std::string>{"/opt/my ollama", "pull", "a b; c", "--x=a b; c"}));
}

}  // namespace components_manifest_test
}  // namespace dedivu_duze::manifest
