/*
 * Tests ManifestSet: validation and start order of hand-built lists, role selection through
 * for_mode, and where for_machine takes its set from, including the faults of files in a manifest
 * folder. Small builders (tool, service, service_without_start, text) make manifests or their JSON
 * texts. outcome and load turn each result into one comparable string, either the ids or the
 * error's text, so each table case compares a single value. Folder tests build their files in a
 * fresh TempDir for every case.
 */
#include "dedivu_duze/components/manifest_set.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze::manifest {
namespace components_manifest_set_test {

// Builds a tool whose id doubles as its name. deps and modes default to empty, so such a manifest
// has no dependencies and, under for_mode, belongs to every role.
Manifest tool(std::string id, std::vector<std::string> deps = {}, std::vector<Mode> modes = {}) {
  Manifest m;
  m.id = m.name = std::move(id);
  m.kind = Kind::Tool;
  m.depends_on = std::move(deps);
  m.modes = std::move(modes);
  return m;
}

// A service built on tool with a placeholder start command, so it passes the check that every
// service has start; its modes stay empty.
Manifest service(std::string id, std::vector<std::string> deps = {}) {
  Manifest m = tool(std::move(id), std::move(deps));
  m.kind = Kind::Service;
  m.start = Command{"run", {}, {}, {}, {}};
  return m;
}

// Starts from a valid service and clears start, which is the fault from_manifests reports as
// ServiceWithoutStart.
Manifest service_without_start(std::string id) {
  Manifest m = service(std::move(id));
  m.start.reset();
  return m;
}

// Flattens manifest pointers to their ids, keeping their order, so ordering results compare as
// plain string vectors.
std::vector<std::string> ids(const std::vector<const Manifest*>& list) {
  std::vector<std::string> out;
  for (const auto* m : list) out.push_back(m->id);
  return out;
}

// The ids in start order, or the error's text.
std::string outcome(std::vector<Manifest> list) {
  // from_manifests and start_order both run inside the try, so an error::Error from either one
  // becomes the returned text. An empty set yields exactly "order:".
  try {
    ManifestSet set = ManifestSet::from_manifests(std::move(list));
    std::string out = "order:";
    for (const auto& id : ids(set.start_order())) out += " " + id;
    return out;
  } catch (const error::Error& e) {
    return e.what();
  }
}

// Each case names the rule it pins. With a listed before b and a depending on b, the first pass
// places only b and the second places a, giving "order: b a". With c, b, a in chain order one pass
// is enough, because b sees c placed earlier in the same pass. The offender cases fix the check
// order: in {x, y without start, x}, y comes before the second x, so the start fault wins. For the
// same manifest, a repeated id is reported before a missing start, and unknown dependencies are
// reported before a cycle.
TEST(ManifestSet, ValidationAndStartOrder) {
  struct Case {
    std::string name;
    std::vector<Manifest> list;
    std::string want;
  } cases[] = {
      {"empty", {}, "order:"},
      {"dependency later in the list takes two passes", {tool("a", {"b"}), tool("b")}, "order: b a"},
      {"dependency first takes one pass", {tool("b"), tool("a", {"b"})}, "order: b a"},
      {"placed early in a pass counts at once", {tool("c"), tool("b", {"c"}), tool("a", {"b"})}, "order: c b a"},
      {"a tool needs no start", {tool("t")}, "order: t"},
      {"earliest offender wins",
       {tool("x"), service_without_start("y"), tool("x")},
       "сервис y не указывает, чем запускаться (start)"},
      {"the repeated id is tested first", {service("a"), service_without_start("a")}, "компонент a объявлен дважды"},
      {"unknown dependency before a cycle",
       {tool("a", {"b"}), tool("b", {"a"}), tool("c", {"missing"})},
       "компонент c зависит от неизвестного missing"},
      {"first unknown entry of the first manifest",
       {tool("a", {"b", "x"}), tool("b", {"y"})},
       "компонент a зависит от неизвестного x"},
      {"self dependency is a cycle", {tool("a", {"a"})}, "цикл в зависимостях: a"},
      {"cycle lists everything unplaced in list order",
       {tool("a", {"b"}), tool("b", {"a"}), tool("c", {"a"}), tool("d")},
       "цикл в зависимостях: a, b, c"},
      {"independent manifest first", {tool("C"), tool("A", {"B"}), tool("B", {"A"})}, "цикл в зависимостях: A, B"},
      {"ids are case-sensitive", {tool("a"), tool("A")}, "order: a A"},
  };
  // Each case's list is moved out because every case is used once. The case name is printed with
  // any failure.
  for (auto& c : cases) EXPECT_EQ(outcome(std::move(c.list)), c.want) << c.name;
}

// Checks the structured fields an error carries besides its text. A cycle lists its unplaced ids
// in set order, and an unknown dependency names both the manifest and the missing id.
TEST(ManifestSet, ErrorsCarryTheirFields) {
  try {
    ManifestSet::from_manifests({tool("a", {"b"}), tool("b", {"a"})});
    FAIL();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::DependencyCycle);
    EXPECT_EQ(e.ids(), (std::vector<std::string>{"a", "b"}));
  }
  try {
    ManifestSet::from_manifests({tool("a", {"zz"})});
    FAIL();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::UnknownDependency);
    EXPECT_EQ(e.id(), "a");
    EXPECT_EQ(e.dependency(), "zz");
  }
}

// For Recorder, only app names the role and any has no modes, so both qualify. app pulls in lib
// and lib pulls in base, giving all four in set order even though lib and base name other roles.
// Node takes any and lib, plus base through lib. Standalone takes any and base, and base has no
// dependencies.
TEST(ManifestSet, ForModeAddsDependenciesTransitivelyInSetOrder) {
  ManifestSet set = ManifestSet::from_manifests({
      tool("app", {"lib"}, {Mode::Recorder}),
      tool("any"),
      tool("base", {}, {Mode::Standalone}),
      tool("lib", {"base"}, {Mode::Node}),
  });
  EXPECT_EQ(ids(set.for_mode(Mode::Recorder)), (std::vector<std::string>{"app", "any", "base", "lib"}));
  EXPECT_EQ(ids(set.for_mode(Mode::Node)), (std::vector<std::string>{"any", "base", "lib"}));
  EXPECT_EQ(ids(set.for_mode(Mode::Standalone)), (std::vector<std::string>{"any", "base"}));

  // A set whose only manifest names another role yields nothing, and an empty set yields nothing
  // for any role.
  ManifestSet none = ManifestSet::from_manifests({tool("x", {}, {Mode::Node})});
  EXPECT_TRUE(none.for_mode(Mode::Recorder).empty());
  EXPECT_TRUE(ManifestSet::from_manifests({}).for_mode(Mode::Node).empty());
}

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// Builds a minimal manifest JSON text. deps is pasted raw between the brackets, so callers pass
// ids that are already quoted and comma-separated.
std::string text(std::string_view id, std::string_view kind = "tool", std::string_view deps = "") {
  return "{\"id\": \"" + std::string(id) + "\", \"name\": \"" + std::string(id) + "\", \"kind\": \"" +
         std::string(kind) + "\", \"depends_on\": [" + std::string(deps) + "]}";
}

// The ids loaded from the folder, or the error's text with the folder shown as "DIR".
std::string load(const fs::path& dir) {
  try {
    std::string out = "ids:";
    for (const auto& m : ManifestSet::for_machine(dir)) out += " " + m.id;
    return out;
  } catch (const error::Error& e) {
    std::string what = e.what();
    // Every occurrence of the temporary folder path becomes DIR, so the expected texts do not
    // depend on where the folder was created.
    for (auto at = what.find(dir.string()); at != std::string::npos; at = what.find(dir.string()))
      what.replace(at, dir.string().size(), "DIR");
    return what;
  }
}

// The ids of the built-in set in table order. for_machine falls back to this set when the path is
// not a folder.
const std::string kBuiltins = "ids: brain ffmpeg node-runtime ollama local-models whisper";

// A missing path and a regular file at that path both fall back to the built-ins, while an
// existing empty folder gives an empty set.
TEST(ManifestFolder, WhereTheSetComesFrom) {
  TempDir t;
  EXPECT_EQ(load(t / "manifests"), kBuiltins);
  write_file(t / "manifests", "not a folder");
  EXPECT_EQ(load(t / "manifests"), kBuiltins);

  fs::create_directory(t / "empty");
  EXPECT_EQ(load(t / "empty"), "ids:");

  // Only names ending in ".json" exactly count; the built-ins never join in.
  fs::create_directory(t / "mixed");
  write_file(t / "mixed/a.json", text("a"));
  // Each skipped name holds an unparsable "{", so reading any of them would throw. "ids: a"
  // therefore proves none was read. The suffix match is case-sensitive, and ".json" as a middle
  // part of a name does not count.
  for (const char* skipped : {"b.JSON", "c.txt", "noext", ".json", "d.json.bak"})
    write_file(t / "mixed" / skipped, "{");
  EXPECT_EQ(load(t / "mixed"), "ids: a");

  // A link to a folder is a folder.
  fs::create_directory_symlink(t / "mixed", t / "link");
  // The folder check follows a symbolic link to its target.
  EXPECT_EQ(load(t / "link"), "ids: a");
}

// Each case gets its own folder. A name ending in "/" becomes a subfolder, which is how a folder
// named like a manifest, or one with a name that is not UTF-8, is made. Results are matched by
// prefix because the cycle text lists its ids in an order that follows the folder listing.
TEST(ManifestFolder, FilesAreReadWithTheirFaults) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // name -> content; a name ending in "/" is a folder
    std::string want;
  } cases[] = {
      {"byte-order marks are skipped", {{"a.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + text("a")}}, "ids: a"},
      {"not UTF-8",
       {{"bad.json", "{\"id\": \"\xFF\"}"}},
       "не прочитать каталог манифестов DIR/bad.json: stream did not contain valid UTF-8"},
      {"a folder named like a manifest",
       {{"x.json/", ""}},
       "не прочитать каталог манифестов DIR/x.json: Is a directory"},
      {"a name that is not UTF-8 is shown with replacement characters",
       {{"\xFF.json/", ""}},
       "не прочитать каталог манифестов DIR/\xEF\xBF\xBD.json: Is a directory"},
      {"parse fault",
       {{"a.json", "{\"id\": \"a\",\n \"name\": \"A\"}"}},
       "манифест DIR/a.json не разобрать: missing field `kind` at line 2 column 13"},
      {"same id twice", {{"a.json", text("x")}, {"b.json", text("x")}}, "компонент x объявлен дважды"},
      {"service without start", {{"s.json", text("s", "service")}}, "сервис s не указывает, чем запускаться (start)"},
      {"cycle",
       {{"a.json", text("a", "tool", "\"b\"")}, {"b.json", text("b", "tool", "\"a\"")}},
       "цикл в зависимостях: "},
      {"a single tool is the whole set", {{"t.json", text("t")}}, "ids: t"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path dir = t / "manifests";
    fs::create_directory(dir);
    for (const auto& [name, content] : c.files) {
      if (name.ends_with("/")) fs::create_directory(dir / name.substr(0, name.size() - 1));
      else write_file(dir / name, content);
    }
    // load runs a second time only to print the full result when the prefix check fails.
    EXPECT_TRUE(load(dir).starts_with(c.want)) << c.name << ": " << load(dir);
  }
}

TEST(ManifestFolder, UnreadableFolderIsAnError) {
  // Skipped for root, since permission bits do not stop root from reading.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir t;
  fs::path dir = t / "manifests";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::none);
  EXPECT_EQ(load(dir), "не прочитать каталог манифестов DIR: Permission denied");
  // The owner's permissions are given back at the end, so the folder is readable again once the
  // test finishes.
  fs::permissions(dir, fs::perms::owner_all);
}

// Builds the error directly and pins the message shape for a built-in entry's path form, as
// described in the header.
TEST(ManifestFolder, BrokenBuiltinNamesItsEntry) {
  // The built-ins themselves parse; the error names the entry as the loader would.
  EXPECT_EQ(error::Error::manifest_parse("<вшитый brain>", "expected value at line 1 column 1").what(),
            std::string("манифест <вшитый brain> не разобрать: expected value at line 1 column 1"));
}

}  // namespace components_manifest_set_test
}  // namespace dedivu_duze::manifest
