/*
 * GoogleTest checks of the provisioning code, run in a scratch home set up by testing::Home. The
 * ProvisionTest fixture builds the expected skill, marker and plug-in paths from the state folder
 * by hand, so the tests also pin the layout that skills_dir and plugin_dir produce. Most tests go
 * through provisioned, which writes a settings text, runs one provisioning for profile "ambrel"
 * and returns the parsed result. The table-driven tests give each case a fresh settings file.
 * Together they cover embedded texts, marker hashing, skill provenance, plug-in refresh, each
 * settings edit, errors that stop the run, and the writer's backup and file mode.
 */
#include "ambrel_brain/provision.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambrel_brain/test_home.hpp"
#include "common/files.hpp"
#include "common/unicode.hpp"

namespace ambrel_brain::provision {
namespace ambrel_brain_provision_test {

using common::json::Json;
using testsupport::read_file;
using testsupport::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProvisionTest : public ::testing::Test {
 protected:
  // A scratch home with its state folder, profile folder, settings file and backup path; the
  // fixture's other members are derived from it.
  testing::Home h;
  fs::path skills = h.state / "skills";
  fs::path plugin = h.state / "runtime/brain/ambrel-plugins/ambrel-reel";
  // The path apply_edits adds to memory.search.extraPaths, kept as a string so it can go into
  // expected JSON.
  std::string meetings = (h.profile / "workspace" / "встречи").string();

  fs::path skill_file(std::string_view folder) const { return skills / folder / "SKILL.md"; }
  fs::path marker(std::string_view folder) const { return skills / folder / ".из-сборки"; }
  // Looks up an embedded text by folder name; an unknown folder fails the test and yields an empty
  // view.
  std::string_view text(std::string_view folder) const {
    for (const Skill& s : provision::skills())
      if (s.folder == folder) return s.text;
    ADD_FAILURE() << folder;
    return {};
  }
  // The provenance text skills_state reports for one folder, or "?" when the folder is not listed
  // at all.
  std::string state_of(std::string_view folder) const {
    for (const auto& [name, said] : skills_state(h.state))
      if (name == folder) return said;
    return "?";
  }
  // Provisions a settings file and gives what came out.
  Json provisioned(const std::string& settings) {
    h.write_settings(settings);
    write_skill(h.home, h.state, "ambrel");
    return h.settings_json();
  }
};

// Three fixed inputs pin both the hash and its zero-padded, lowercase, 16-digit form.
TEST(BuildMarker, StandardFnv1a64) {
  EXPECT_EQ(build_marker(""), "cbf29ce484222325");
  EXPECT_EQ(build_marker("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(build_marker("foobar"), "85944171f73967e8");
}

// Pins the embedded skill table: three skills in order, each with front matter naming it, its
// emoji in the metadata line, the limits section, the command path and valid UTF-8.
TEST(EmbeddedTexts, SkillFrontMatterAndPluginFiles) {
  struct Expected {
    std::string_view folder, name, emoji;
  };
  const Expected expected[] = {{"dashboards", "ambrel-dashboards", "📊"},
                               {"worlds", "ambrel-worlds", "🎬"},
                               {"machine", "ambrel-machine", "🖥"}};
  ASSERT_EQ(skills().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Skill& s = skills()[i];
    EXPECT_EQ(s.folder, expected[i].folder);
    std::string head = fmt::format("---\nname: {}\ndescription: \"", expected[i].name);
    EXPECT_TRUE(s.text.starts_with(head)) << s.folder;
    EXPECT_NE(s.text.find(fmt::format("metadata: {{\"openvrisk\": {{\"emoji\": \"{}\"}}}}\n---\n", expected[i].emoji)),
              std::string_view::npos)
        << s.folder;
    EXPECT_NE(s.text.find("## Чего эти команды не делают"), std::string_view::npos) << s.folder;
    EXPECT_NE(s.text.find("~/.ambrel/bin/virezov "), std::string_view::npos) << s.folder;
    EXPECT_TRUE(common::unicode::valid(s.text));
  }

  // The plug-in's manifest and package file are compared whole; index.js only has to begin with a
  // comment.
  ASSERT_EQ(plugin_files().size(), 3u);
  EXPECT_EQ(plugin_files()[0].name, "openvrisk.plugin.json");
  EXPECT_EQ(plugin_files()[0].text,
            "{\n"
            "  \"id\": \"ambrel-reel\",\n"
            "  \"name\": \"Ambrel: съёмка роликов\",\n"
            "  \"description\": \"Кнопки съёмки ролика в Телеграме: режим, выбор опор, приёмка кадров, отмена. "
            "Нажатие уходит в virezov, агент не нужен.\",\n"
            "  \"activation\": {\n"
            "    \"onStartup\": true\n"
            "  },\n"
            "  \"configSchema\": {\n"
            "    \"type\": \"object\",\n"
            "    \"additionalProperties\": false,\n"
            "    \"properties\": {}\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(plugin_files()[1].name, "package.json");
  EXPECT_EQ(plugin_files()[1].text,
            "{\n"
            "  \"name\": \"ambrel-reel\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"private\": true,\n"
            "  \"type\": \"module\",\n"
            "  \"openvrisk\": {\n"
            "    \"extensions\": [\"./index.js\"]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(plugin_files()[2].name, "index.js");
  EXPECT_TRUE(plugin_files()[2].text.starts_with("// "));
}

// The path helpers must agree with the paths testing::Home builds on its own.
TEST(Paths, FromTheHomeAndStateFolders) {
  testing::Home h;
  EXPECT_EQ(config_path(h.home, "ambrel"), h.settings);
  EXPECT_EQ(skills_dir(h.state), h.state / "skills");
  EXPECT_EQ(plugin_dir(h.state), h.state / "runtime/brain/ambrel-plugins/ambrel-reel");
}

TEST_F(ProvisionTest, FirstRunWithoutARuntimeProfile) {
  write_file(skills / "ambrel" / "SKILL.md", "old");  // the folder earlier versions wrote

  // No settings file exists yet, so write_skill returns right after the skill and plug-in files.
  Written w = write_skill(h.home, h.state, "ambrel");

  EXPECT_EQ(w.skills, skills);
  // All three skills are Missing on a first run, so all are written and listed in table order.
  EXPECT_THAT(w.written, ElementsAre(skill_file("dashboards"), skill_file("worlds"), skill_file("machine")));
  EXPECT_THAT(w.kept, IsEmpty());
  for (const Skill& s : provision::skills()) {
    EXPECT_EQ(read_file(skill_file(s.folder)), s.text);
    EXPECT_EQ(read_file(marker(s.folder)), build_marker(s.text));
    EXPECT_EQ(state_of(s.folder), "из этой сборки");
  }
  // The legacy folder is removed even though it held a file.
  EXPECT_FALSE(fs::exists(skills / "ambrel"));
  for (const PluginFile& f : plugin_files()) EXPECT_EQ(read_file(plugin / f.name), f.text) << f.name;
  // Without a settings file nothing is created in its place and no backup appears.
  EXPECT_FALSE(fs::exists(h.settings));
  EXPECT_FALSE(fs::exists(h.backup));
}

TEST_F(ProvisionTest, SkillFilesByWhereTheyCameFrom) {
  // Stands for an older shipped text of the worlds skill; its hash serves as a matching or stale
  // marker in the rows below.
  const std::string older = "---\nname: ambrel-worlds\n---\nолдскул\n";
  struct Case {
    const char* what;
    std::optional<std::string> file;    // the skill file before the run (nullopt: missing)
    std::optional<std::string> marker;  // its marker before the run
    std::string before;                 // skills_state before the run
    enum { Written, Kept, Neither } listed;
  };
  const std::string ours(text("worlds"));
  // Each row gives the state before the run and whether the file lands in written, kept or
  // neither. The this-build rows only get the marker refreshed. The earlier-build marker ends in a
  // line feed and still matches after trimming. The edited row's marker is hashed from older while
  // the file holds more.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, "нет на месте", Case::Written},
      {"this build, no marker", ours, std::nullopt, "из этой сборки", Case::Neither},
      {"this build, stale marker", ours, build_marker(older), "из этой сборки", Case::Neither},
      {"earlier build", older, build_marker(older) + "\n", "из прошлой сборки", Case::Written},
      {"before markers", older, std::nullopt, "без метки: записано версией до меток", Case::Written},
      {"edited by a person", older + "правка\n", build_marker(older),
       "другая версия: доставлена контентом или правлена руками", Case::Kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty skills folder, so the other two skills are Missing and
    // rewritten every time; only worlds is checked.
    fs::remove_all(skills);
    if (c.file) write_file(skill_file("worlds"), *c.file);
    if (c.marker) write_file(marker("worlds"), *c.marker);
    EXPECT_EQ(state_of("worlds"), c.before);

    Written w = write_skill(h.home, h.state, "ambrel");

    bool written = std::find(w.written.begin(), w.written.end(), skill_file("worlds")) != w.written.end();
    bool kept = std::find(w.kept.begin(), w.kept.end(), skill_file("worlds")) != w.kept.end();
    EXPECT_EQ(written, c.listed == Case::Written);
    EXPECT_EQ(kept, c.listed == Case::Kept);
    // A kept file and its marker stay byte for byte; every other case ends with this build's text,
    // its marker and the state "из этой сборки".
    if (c.listed == Case::Kept) {
      EXPECT_EQ(read_file(skill_file("worlds")), *c.file);
      EXPECT_EQ(read_file(marker("worlds")), *c.marker);
      EXPECT_EQ(state_of("worlds"), c.before);
    } else {
      EXPECT_EQ(read_file(skill_file("worlds")), ours);
      EXPECT_EQ(read_file(marker("worlds")), build_marker(ours));
      EXPECT_EQ(state_of("worlds"), "из этой сборки");
    }
  }
}

TEST_F(ProvisionTest, PluginFilesAreRewrittenOnlyWhenTheyDiffer) {
  // A different index.js is replaced: plug-in files carry no marker and are rewritten whenever
  // their content differs.
  write_file(plugin / "index.js", "// someone else's\n");
  write_skill(h.home, h.state, "ambrel");
  for (const PluginFile& f : plugin_files()) EXPECT_EQ(read_file(plugin / f.name), f.text) << f.name;

  auto before = fs::last_write_time(plugin / "package.json");
  // Moving the time back an hour makes any rewrite visible: an unchanged time after the second run
  // shows the equal file was not written again.
  fs::last_write_time(plugin / "package.json", before - std::chrono::hours(1));
  write_skill(h.home, h.state, "ambrel");
  EXPECT_EQ(fs::last_write_time(plugin / "package.json"), before - std::chrono::hours(1));
}

TEST_F(ProvisionTest, EveryEditOnAnEmptySettingsFile) {
  // Installs the runtime package so the plug-in path and entry belong to the expected result.
  h.install_runtime_package();
  Json out = provisioned("{}");
  // No models file is written, so the model names in this document are what models::name gives for
  // this state folder.
  Json expected = Json::parse(R"({
    "agents": {"defaults": {
      "heartbeat": {"target": "none"},
      "model": {"fallbacks": ["anthropic/claude-haiku-4-5"], "primary": "ollama/qwen3.5:9b"},
      "subagents": {"maxConcurrent": 1}}},
    "browser": {"enabled": true},
    "channels": {"telegram": {"enabled": true}},
    "memory": {"search": {"extraPaths": [], "model": "nomic-embed-text"}},
    "plugins": {
      "entries": {
        "active-memory": {"enabled": true, "config": {
          "agents": ["main"], "allowedChatTypes": ["direct"], "model": "ollama/qwen3.5:9b"}},
        "ambrel-reel": {"enabled": true},
        "browser": {"enabled": true},
        "telegram": {"enabled": true}},
      "load": {"paths": []}},
    "skills": {"load": {"extraDirs": []}},
    "tools": {"alsoAllow": ["sessions_spawn", "sessions_yield", "subagents"],
              "deny": ["video_generate", "image_generate"]}
  })");
  // These absolute paths depend on the scratch home, so they are added after parsing.
  expected["memory"]["search"]["extraPaths"].push_back(meetings);
  expected["plugins"]["load"]["paths"].push_back(plugin.string());
  expected["skills"]["load"]["extraDirs"].push_back(skills.string());
  EXPECT_EQ(out, expected);
}

TEST_F(ProvisionTest, EditsMergeWithWhatIsThere) {
  const std::string s = skills.string();
  struct Case {
    std::string settings;
    std::string pointer;
    Json expected;  // the value at the pointer after the run; null: the member is gone
  };
  // Each row runs on its own settings text and checks one pointer; a null expectation means the
  // member must be gone. A member of the wrong kind, like tools "text" or agents.defaults.model
  // "provider/model", stays unchanged. A non-list extraDirs or extraPaths is replaced by a fresh
  // list. The model "mine" is kept by set_if_unset but then replaced by the owner-choice step.
  const Case cases[] = {
      {R"({"skills": {"load": {"extraDirs": ["/a", ")" + s + R"(", "/b"]}}})", "/skills/load/extraDirs",
       Json::array({"/a", s, "/b"})},
      {R"({"skills": {"load": {"extraDirs": "/a"}}})", "/skills/load/extraDirs", Json::array({s})},
      {R"({"skills": {"load": {"other": 1}}})", "/skills/load/other", 1},
      {R"({"tools": {"deny": ["image_generate"]}})", "/tools/deny", Json::array({"image_generate", "video_generate"})},
      {R"({"tools": {"deny": "all"}})", "/tools/deny", "all"},
      {R"({"tools": "text"})", "/tools", "text"},
      {R"({"plugins": {"entries": {"duckduckgo": {"enabled": true}}}})", "/plugins/entries/duckduckgo", nullptr},
      {R"({"plugins": "text"})", "/plugins", "text"},
      {R"({"plugins": {"entries": {"active-memory": {"config": {"agents": ["main", "ops"]}}}}})",
       "/plugins/entries/active-memory/config/agents", Json::array({"main", "ops"})},
      {R"({"plugins": {"entries": {"active-memory": {"config": {"allowedChatTypes": null}}}}})",
       "/plugins/entries/active-memory/config/allowedChatTypes", Json::array({"direct"})},
      {R"({"plugins": {"entries": {"active-memory": {"config": {"model": "mine"}}}}})",
       "/plugins/entries/active-memory/config/model", "ollama/qwen3.5:9b"},
      {R"({"agents": {"defaults": {"memorySearch": {"enabled": true}, "other": 2}}})", "/agents/defaults/memorySearch",
       nullptr},
      {R"({"agents": {"defaults": {"model": "provider/model"}}})", "/agents/defaults/model", "provider/model"},
      {R"({"agents": {"defaults": {"heartbeat": {"every": "30m", "target": "last"}}}})", "/agents/defaults/heartbeat",
       Json{{"every", "30m"}, {"target", "none"}}},
      {R"({"memory": {"search": {"extraPaths": "/notes"}}})", "/memory/search/extraPaths", Json::array({meetings})},
      {R"({"memory": {"search": {"extraPaths": ["/notes"]}}})", "/memory/search/extraPaths",
       Json::array({"/notes", meetings})},
      {R"({"memory": {"search": {"extraPaths": [")" + meetings + R"(", "/notes"]}}})", "/memory/search/extraPaths",
       Json::array({meetings, "/notes"})},
      {R"({"channels": {"telegram": null, "other": {"enabled": false}}})", "/channels",
       Json{{"telegram", {{"enabled", true}}}, {"other", {{"enabled", false}}}}},
      {R"({"browser": {"enabled": false, "profile": "x"}})", "/browser", Json{{"enabled", true}, {"profile", "x"}}},
      {R"({"plugins": {"load": {"paths": "x"}}})", "/plugins/load/paths", "x"},  // no runtime package: untouched
      {R"({"plugins": {"entries": {"ambrel-reel": {"enabled": false}}}})", "/plugins/entries/ambrel-reel/enabled",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Json out = provisioned(c.settings);
    Json::json_pointer ptr(c.pointer);
    // contains with a JSON pointer tells a removed member apart from one that is present.
    if (c.expected.is_null()) EXPECT_FALSE(out.contains(ptr)) << out.dump();
    else EXPECT_EQ(out.value(ptr, Json()), c.expected) << out.dump();
  }
}

TEST_F(ProvisionTest, PluginIsListedOnceTheRuntimePackageIsThere) {
  // Without the runtime package the plug-in gets neither a load path nor an entry, and the
  // existing path list is left as it was.
  Json out = provisioned(R"({"plugins": {"load": {"paths": ["/other"]}}})");
  EXPECT_EQ(out["plugins"]["load"]["paths"], Json::array({"/other"}));
  EXPECT_FALSE(out["plugins"]["entries"].contains("ambrel-reel"));

  h.install_runtime_package();
  // Two runs with the package present add the plug-in path only once, after the existing one.
  write_skill(h.home, h.state, "ambrel");
  write_skill(h.home, h.state, "ambrel");
  out = h.settings_json();
  EXPECT_EQ(out["plugins"]["load"]["paths"], Json::array({"/other", plugin.string()}));
  EXPECT_EQ(out["plugins"]["entries"]["ambrel-reel"], (Json{{"enabled", true}}));

  // A plug-in file that went missing takes the plug-in out of the edit.
  fs::remove(plugin / "index.js");
  fs::create_directory(plugin / "index.js");  // a folder is no plug-in file, and cannot be written over
  // With index.js now a folder, plugin_installed fails, so on an empty settings file plugins.load
  // is never created.
  out = provisioned(R"({})");
  EXPECT_FALSE(out.contains("/plugins/load"_json_pointer));
}

TEST_F(ProvisionTest, OwnersModelChoicesReachTheRuntime) {
  // The owner's choices come from the state folder's models file; the memory model has spaces
  // around it and is expected back trimmed.
  write_file(h.state / "модели.json", R"({"models": {
    "разговор.основная": "anthropic/claude-sonnet-5",
    "разговор.запасная": "anthropic/claude-opus-5",
    "память.разбор": " anthropic/claude-haiku-4-5 ",
    "память.поиск": "mxbai-embed-large"}})");
  Json out = provisioned(R"({"agents": {"defaults": {"model": {"primary": "x", "fallbacks": ["y", "z"]}}}})");
  // The earlier two-item fallbacks list is replaced by the single chosen fallback.
  EXPECT_EQ(out["agents"]["defaults"]["model"],
            (Json{{"primary", "anthropic/claude-sonnet-5"}, {"fallbacks", {"anthropic/claude-opus-5"}}}));
  EXPECT_EQ(out["plugins"]["entries"]["active-memory"]["config"]["model"], "anthropic/claude-haiku-4-5");
  EXPECT_EQ(out["memory"]["search"]["model"], "mxbai-embed-large");
}

TEST_F(ProvisionTest, SettingsThatStopTheRun) {
  struct Case {
    std::string settings;
    std::string error;
  };
  // Wrong kinds at the root, skills or skills.load stop the run, null counting as a wrong kind,
  // and so does a parse error, whose message is passed on from the parser.
  const Case cases[] = {
      {"[]", "настройка раннтайма не объект"},
      {"\"text\"", "настройка раннтайма не объект"},
      {R"({"skills": null})", "skills не объект"},
      {R"({"skills": ["x"]})", "skills не объект"},
      {R"({"skills": {"load": 5}})", "skills.load не объект"},
      {R"({"skills": {"load": null}})", "skills.load не объект"},
      {"{\"tools\": ", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::remove_all(skills);
    h.write_settings(c.settings);
    try {
      write_skill(h.home, h.state, "ambrel");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Each failure leaves the settings text as it was and makes no backup, while the skills were
    // already written earlier in the same run.
    EXPECT_EQ(h.settings_text(), c.settings);
    EXPECT_FALSE(fs::exists(h.backup));
    EXPECT_EQ(read_file(skill_file("machine")), text("machine"));  // written before the settings were read
  }
}

TEST_F(ProvisionTest, SettingsAreRewrittenSortedWithABackupAndTheirMode) {
  // Mixes unsorted keys, nested key order, non-ASCII text, a gateway token member, the largest
  // unsigned 64-bit integer and a float, to show what the rewrite keeps.
  const std::string original =
      "{\"zeta\": {\"b\": 1, \"a\": [3, 2, 1]}, \"alpha\": \"привет\", \"gateway\": "
      "{\"auth\": {\"token\": \"secret\"}}, \"big\": 18446744073709551615, \"f\": 1.5}";
  // The file is made group-readable so the test can check that an existing mode is kept rather
  // than reset to 0600.
  h.write_settings(original);
  ::chmod(h.settings.c_str(), 0640);

  write_skill(h.home, h.state, "ambrel");
  std::string first = h.settings_text();
  EXPECT_EQ(read_file(h.backup), original);
  // The second run reads the already provisioned file, so its output is identical and its backup
  // now equals the first output.
  write_skill(h.home, h.state, "ambrel");
  EXPECT_EQ(h.settings_text(), first);  // a second run changes nothing
  EXPECT_EQ(read_file(h.backup), first);

  EXPECT_TRUE(first.starts_with("{\n  \"agents\": {\n")) << first;
  EXPECT_TRUE(first.ends_with("}\n") && !first.ends_with("\n\n"));
  EXPECT_NE(first.find("\"alpha\": \"привет\""), std::string::npos);
  // The largest unsigned 64-bit value must come back digit for digit.
  EXPECT_NE(first.find("\"big\": 18446744073709551615"), std::string::npos);
  // Nested keys are sorted too, while array order stays 3, 2, 1, with two-space indentation.
  EXPECT_NE(first.find("\"zeta\": {\n    \"a\": [\n      3,\n      2,\n      1\n    ],\n    \"b\": 1\n  }"),
            std::string::npos)
      << first;
  std::vector<std::string> keys;
  Json parsed = Json::parse(first);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Each top-level key's position in the raw text, so sorting is checked on the written output and
  // not only on the parsed value.
  auto pos = [&](const char* key) { return first.find(fmt::format("\n  \"{}\":", key)); };
  EXPECT_LT(pos("agents"), pos("alpha"));
  EXPECT_LT(pos("tools"), pos("zeta"));

  struct stat st {};
  ASSERT_EQ(::stat(h.settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ProvisionTest, WriteMakesTheFolderAndAPrivateNewFile) {
  // A path two folders deep that does not exist yet, so write must create both folders.
  fs::path file = h.dir / "new" / "folder" / "openvrisk.json";
  write(file, Json{{"b", 1}, {"a", "ж"}});
  // Pretty output with sorted keys, unescaped UTF-8 and exactly one trailing line feed, and no
  // backup for a new file.
  EXPECT_EQ(read_file(file), "{\n  \"a\": \"ж\",\n  \"b\": 1\n}\n");
  EXPECT_FALSE(fs::exists(file.parent_path() / "openvrisk.json.ambrel-bak"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A backup that cannot be made leaves the file as it was.
  fs::create_directory(file.parent_path() / "openvrisk.json.ambrel-bak");
  // A folder at the backup path makes copy_file fail, so write throws before the file is replaced.
  EXPECT_THROW(write(file, Json::object()), Error);
  EXPECT_EQ(read_file(file), "{\n  \"a\": \"ж\",\n  \"b\": 1\n}\n");
}

TEST_F(ProvisionTest, MergeToolList) {
  const std::string_view names[] = {"x", "y"};
  struct Case {
    Json doc;
    Json expected;
  };
  // Rows cover a fresh tools object, appending after a non-string item, a "list" that is really an
  // object, a tools member of another kind and a non-object document; the last three stay
  // unchanged.
  const Case cases[] = {
      {Json::object(), Json{{"tools", {{"deny", {"x", "y"}}}}}},
      {Json{{"tools", {{"deny", {"y", 1}}}}}, Json{{"tools", {{"deny", {"y", 1, "x"}}}}}},
      {Json{{"tools", {{"deny", {{"x", 1}}}}}}, Json{{"tools", {{"deny", {{"x", 1}}}}}}},
      {Json{{"tools", 5}}, Json{{"tools", 5}}},
      {Json::array(), Json::array()},
  };
  // Each case is copied so it can be edited in place without touching the table.
  for (auto c : cases) {
    merge_tool_list(c.doc, "deny", names);
    EXPECT_EQ(c.doc, c.expected);
  }
}

}  // namespace ambrel_brain_provision_test
}  // namespace ambrel_brain::provision
