/*
 * Installs the embedded skill documents and plug-in files into the state folder, then edits the
 * runtime's JSON settings and writes them back with a backup. write_skill drives the run. It
 * removes the legacy skill folder and classifies each skill file with examine, then rewrites or
 * keeps it. It refreshes any plug-in file that differs, and only after that reads the settings
 * file. apply_edits changes the parsed document in memory through the path helpers object_at,
 * find, set, set_if_unset and list_with, and write then saves it. Because every edit happens in
 * memory first, an Error thrown while parsing or editing leaves the settings file and its backup
 * untouched.
 */
#include "ambrel_brain/provision.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ambrel_brain/runtime.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/models.hpp"

namespace ambrel_brain::provision {

namespace {

using common::json::Json;
namespace files = common::files;

// Holds build_marker of the text last written beside a skill; examine compares it, trimmed, with
// the hash of the skill file currently on disk.
constexpr std::string_view kMarkerFile = ".из-сборки";
constexpr std::string_view kSkillFile = "SKILL.md";
// The folder name earlier versions used; write_skill removes it on every run and ignores any error
// doing so.
constexpr std::string_view kLegacySkill = "ambrel";
// Given to replace_extension, so "openvrisk.json" becomes "openvrisk.json.ambrel-bak" rather than
// "openvrisk.ambrel-bak".
constexpr std::string_view kBackupExtension = ".json.ambrel-bak";
// The local model the memory plug-in uses until the owner names one.
constexpr std::string_view kMemoryModel = "ollama/qwen3.5:9b";

// merge_tool_list appends these to tools.deny and the next array to tools.alsoAllow, each only
// when that text is not already listed.
constexpr std::array<std::string_view, 2> kDeniedTools{"video_generate", "image_generate"};
constexpr std::array<std::string_view, 3> kAllowedTools{"sessions_spawn", "sessions_yield", "subagents"};

// The file as UTF-8 text, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  // A read failure and invalid UTF-8 both give nullopt, so examine treats an unreadable or
  // non-UTF-8 skill file as Missing and it gets rewritten.
  try {
    std::string bytes = files::read(path);
    if (!common::unicode::valid(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `how` is files::write_atomic's default mode, or private (0600) for what goes
// into the state folder.
enum class Mode { Default, Private };

// Exceptions derived from std::exception become false, so write_skill can skip the item and keep
// going.
bool write_file(const fs::path& path, std::string_view text, Mode how = Mode::Default) {
  try {
    if (how == Mode::Private) files::write_private(path, text);
    else files::write_atomic(path, text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Reports failure through the error code instead of throwing; a folder that already exists counts
// as success.
bool make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec;
}

std::string text_of(const fs::path& p) { return files::display(p); }

// ---- walking the settings document -----------------------------------------

using Path = std::initializer_list<std::string_view>;

// The object at `path`, turning each missing or null member on the way into an
// empty object; nullptr when a member on the way is of another kind (the edit
// is then left out: the runtime's own shape wins over ours).
Json* object_at(Json& doc, Path path) {
  Json* at = &doc;
  if (!at->is_object()) return nullptr;
  for (std::string_view key : path) {
    // operator[] inserts a null member when the key is missing, which the next line turns into an
    // object; e.g. {} with path {"a","b"} becomes {"a":{"b":{}}}.
    Json& member = (*at)[std::string(key)];
    if (member.is_null()) member = Json::object();
    // A member of another kind, such as the string in {"plugins":"text"}, stops the walk, so the
    // caller skips its edit and that value stays.
    if (!member.is_object()) return nullptr;
    at = &member;
  }
  return at;
}

// The existing member at `path`, or nullptr; creates nothing.
Json* find(Json& doc, Path path) {
  Json* at = &doc;
  for (std::string_view key : path) {
    // Unlike object_at this never inserts, so looking up a missing path leaves the document
    // unchanged.
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(key));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

void set(Json& doc, Path parent, std::string_view key, Json value) {
  // Overwrites whatever is at `key`, of any kind, once every parent on the way is an object.
  if (Json* o = object_at(doc, parent)) (*o)[std::string(key)] = std::move(value);
}

void set_if_unset(Json& doc, Path parent, std::string_view key, Json value) {
  Json* o = object_at(doc, parent);
  if (!o) return;
  // A missing key is inserted as null here, so a missing member and an explicit null both take the
  // value; any other existing value stays, even one of another kind.
  Json& member = (*o)[std::string(key)];
  if (member.is_null()) member = std::move(value);
}

bool holds_text(const Json& list, std::string_view text) {
  // Only string items are compared; numbers or objects in the list never match and are left in
  // place.
  for (const Json& item : list)
    if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
  return false;
}

void append_if_absent(Json& list, const std::string& text) {
  // Appends at the end, so the existing order is kept and repeated runs add nothing.
  if (!holds_text(list, text)) list.push_back(text);
}

// The member `key` of the object at `parent` as a list of texts with `text` in
// it: a member that is not a list becomes an empty list first.
void list_with(Json& doc, Path parent, std::string_view key, const std::string& text) {
  Json* o = object_at(doc, parent);
  if (!o) return;
  Json& list = (*o)[std::string(key)];
  // E.g. extraPaths "/notes" becomes a one-item list holding the new path: the old text is
  // dropped, not kept.
  if (!list.is_array()) list = Json::array();
  append_if_absent(list, text);
}

// skills.load.extraDirs holds the skills folder. The one edit whose shape
// faults stop the run: without it the runtime would not see the skills.
void add_skills_folder(Json& doc, const std::string& folder) {
  // An existing list just gets the folder appended; any other kind at extraDirs falls through and
  // is replaced by a one-item list below.
  if (Json* dirs = find(doc, {"skills", "load", "extraDirs"}); dirs && dirs->is_array()) {
    append_if_absent(*dirs, folder);
    return;
  }
  // Unlike object_at, a wrong kind throws Error here; a null "skills" or "skills.load" throws too,
  // because find reports a null member as present.
  if (!doc.is_object()) throw Error("настройка раннтайма не объект");
  auto skills = doc.find("skills");
  if (skills == doc.end()) skills = doc.emplace("skills", Json::object()).first;
  if (!skills->is_object()) throw Error("skills не объект");
  auto load = skills->find("load");
  if (load == skills->end()) load = skills->emplace("load", Json::object()).first;
  if (!load->is_object()) throw Error("skills.load не объект");
  (*load)["extraDirs"] = Json::array({folder});
}

bool plugin_installed(const fs::path& plugin) {
  // The runtime package is looked for two levels above the plug-in folder: for
  // state/runtime/brain/ambrel-plugins/ambrel-reel that is
  // state/runtime/brain/node_modules/openvrisk.
  fs::path package = plugin.parent_path().parent_path() / "node_modules" / "openvrisk";
  std::error_code ec;
  if (!fs::is_directory(package, ec)) return false;
  // Each embedded plug-in file must be a regular file; a folder in its place, which write_skill
  // cannot write over, makes the plug-in count as not installed.
  for (const PluginFile& f : plugin_files())
    if (!fs::is_regular_file(plugin / f.name, ec)) return false;
  return true;
}

bool blank(std::string_view s) { return common::unicode::trim(s).empty(); }

void apply_edits(Json& doc, const fs::path& state, const fs::path& skills, const fs::path& profile_folder) {
  namespace models = dedivu_duze::models;

  // The one edit that can throw runs first; since write only comes after apply_edits returns, a
  // throw leaves the file on disk as it was.
  add_skills_folder(doc, text_of(skills));
  merge_tool_list(doc, "deny", kDeniedTools);
  merge_tool_list(doc, "alsoAllow", kAllowedTools);
  set(doc, {"plugins", "entries", "browser"}, "enabled", true);
  // The duckduckgo entry is removed outright when entries is an object; nothing is created when it
  // is not.
  if (Json* entries = find(doc, {"plugins", "entries"}); entries && entries->is_object()) entries->erase("duckduckgo");
  set(doc, {"browser"}, "enabled", true);
  set(doc, {"channels", "telegram"}, "enabled", true);
  set(doc, {"plugins", "entries", "telegram"}, "enabled", true);
  // The plug-in's load path and entry are set only when it is installed; otherwise existing values
  // stay, even a disabled ambrel-reel entry.
  if (fs::path plugin = plugin_dir(state); plugin_installed(plugin)) {
    list_with(doc, {"plugins", "load"}, "paths", text_of(plugin));
    set(doc, {"plugins", "entries", "ambrel-reel"}, "enabled", true);
  }
  set(doc, {"agents", "defaults", "subagents"}, "maxConcurrent", 1);
  set(doc, {"plugins", "entries", "active-memory"}, "enabled", true);
  // These three only fill missing or null members, so an owner's own agents list such as
  // ["main","ops"] survives; the model may still be replaced by the owner's choice below.
  set_if_unset(doc, {"plugins", "entries", "active-memory", "config"}, "agents", Json::array({"main"}));
  set_if_unset(doc, {"plugins", "entries", "active-memory", "config"}, "allowedChatTypes", Json::array({"direct"}));
  set_if_unset(doc, {"plugins", "entries", "active-memory", "config"}, "model", kMemoryModel);
  if (Json* defaults = find(doc, {"agents", "defaults"}); defaults && defaults->is_object())
    defaults->erase("memorySearch");
  list_with(doc, {"memory", "search"}, "extraPaths", text_of(profile_folder / runtime::kMeetingsFolder));

  // The owner's model choices.
  if (std::string primary = models::name(state, "разговор.основная"); !blank(primary))
    set(doc, {"agents", "defaults", "model"}, "primary", primary);
  // Unlike primary, fallbacks is rewritten whenever the model object can be reached: a blank
  // choice clears an existing list to [], a named one replaces it with a one-item list.
  std::string fallback = models::name(state, "разговор.запасная");
  set(doc, {"agents", "defaults", "model"}, "fallbacks", blank(fallback) ? Json::array() : Json::array({fallback}));
  if (std::string memory = models::name(state, "память.разбор"); !blank(memory))
    set(doc, {"plugins", "entries", "active-memory", "config"}, "model", memory);
  if (std::string search = models::name(state, "память.поиск"); !blank(search))
    set(doc, {"memory", "search"}, "model", search);

  set(doc, {"agents", "defaults", "heartbeat"}, "target", "none");
}

// How one skill file on disk relates to this build.
enum class Provenance { Missing, ThisBuild, Unmarked, EarlierBuild, Foreign };

struct SkillOnDisk {
  Provenance provenance;
  std::string content;  // when readable
};

// Checks the file first, then its marker. The exact embedded text is ThisBuild whatever the marker
// says. Otherwise a missing marker gives Unmarked. A marker equal to the hash of the file on disk
// means the daemon wrote it last, giving EarlierBuild. Any other marker means the file changed
// since, giving Foreign.
SkillOnDisk examine(const fs::path& folder, std::string_view text) {
  auto content = read_text(folder / kSkillFile);
  if (!content) return {Provenance::Missing, {}};
  if (*content == text) return {Provenance::ThisBuild, std::move(*content)};
  auto marker = read_text(folder / kMarkerFile);
  if (!marker) return {Provenance::Unmarked, std::move(*content)};
  // Trimming lets a marker that ends with a line feed still match.
  bool ours = common::unicode::trim(*marker) == build_marker(*content);
  return {ours ? Provenance::EarlierBuild : Provenance::Foreign, std::move(*content)};
}

}  // namespace

// Zero-padded to 16 lowercase hex digits, so every marker has the same length whatever the hash
// value.
std::string build_marker(std::string_view text) { return fmt::format("{:016x}", common::fnv1a64(text)); }

fs::path skills_dir(const fs::path& state) { return state / "skills"; }

fs::path plugin_dir(const fs::path& state) {
  return runtime::runtime_dir(state) / "brain" / "ambrel-plugins" / "ambrel-reel";
}

fs::path config_path(const fs::path& home, std::string_view profile) {
  return runtime::profile_dir(home, profile) / runtime::kSettingsFile;
}

// Works like object_at but stops instead of replacing when "tools" or the list has another kind;
// names are appended in their given order, skipping texts already present.
void merge_tool_list(Json& doc, std::string_view key, std::span<const std::string_view> names) {
  if (!doc.is_object()) return;
  auto tools = doc.find("tools");
  if (tools == doc.end()) tools = doc.emplace("tools", Json::object()).first;
  if (!tools->is_object()) return;
  auto list = tools->find(std::string(key));
  if (list == tools->end()) list = tools->emplace(std::string(key), Json::array()).first;
  if (!list->is_array()) return;
  for (std::string_view name : names) append_if_absent(*list, std::string(name));
}

void write(const fs::path& path, const Json& value) {
  fs::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw Error(fmt::format("не создать папку {}: {}", text_of(folder), ec.message()));
  }
  // Only an existing file is backed up; a new file goes straight to the atomic write.
  bool exists = fs::status(path, ec).type() != fs::file_type::not_found && !ec;
  if (exists) {
    // The copy overwrites any older backup, so it holds the file as it was just before this write;
    // a failed copy throws before the file is touched.
    fs::path backup = fs::path(path).replace_extension(kBackupExtension);
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Error(fmt::format("не сохранить копию {} в {}: {}", text_of(path), text_of(backup), ec.message()));
  }
  try {
    // The runtime keeps its gateway token in this file: a new one is private.
    files::write_atomic(path, common::json::pretty(value) + "\n", 0600);
  } catch (const std::exception& e) {
    throw Error(fmt::format("не записать {}: {}", text_of(path), e.what()));
  }
}

Written write_skill(const fs::path& home, const fs::path& state, std::string_view profile) {
  Written out;
  out.skills = skills_dir(state);

  std::error_code ignored;
  fs::remove_all(out.skills / kLegacySkill, ignored);

  for (const Skill& skill : skills()) {
    fs::path folder = out.skills / skill.folder;
    // A folder that cannot be made skips this skill silently: it is reported neither as written
    // nor as kept.
    if (!make_dirs(folder)) continue;
    fs::path file = folder / kSkillFile;
    switch (examine(folder, skill.text).provenance) {
      // The text already matches, so only the marker is rewritten, which replaces a missing or
      // stale marker.
      case Provenance::ThisBuild: write_file(folder / kMarkerFile, build_marker(skill.text), Mode::Private); continue;
      // Changed by someone else: left as it is, with its marker, and reported in kept.
      case Provenance::Foreign: out.kept.push_back(file); continue;
      case Provenance::Missing:
      case Provenance::Unmarked:
      case Provenance::EarlierBuild: break;
    }
    // The marker follows the text, so a failed text write leaves the old marker and the file is
    // not reported as written.
    if (!write_file(file, skill.text, Mode::Private)) continue;
    write_file(folder / kMarkerFile, build_marker(skill.text), Mode::Private);
    out.written.push_back(file);
  }

  if (fs::path folder = plugin_dir(state); make_dirs(folder)) {
    // Comparing first avoids rewriting a file that already matches; an unreadable or non-UTF-8
    // file compares as different and is rewritten.
    for (const PluginFile& f : plugin_files())
      if (read_text(folder / f.name) != f.text) write_file(folder / f.name, f.text);
  }

  fs::path settings = config_path(home, profile);
  auto text = read_text(settings);
  if (!text) return out;  // the runtime has no profile yet
  Json doc;
  try {
    // A parse failure is rethrown as Error carrying the parser's own message, after the skills and
    // plug-in are written but before any settings change.
    doc = common::json::parse(*text).to_json();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  // The settings file's parent is the profile folder, where the meetings folder added to
  // memory.search.extraPaths lives.
  apply_edits(doc, state, out.skills, settings.parent_path());
  write(settings, doc);
  return out;
}

std::vector<std::pair<std::string, std::string>> skills_state(const fs::path& state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Skill& skill : skills()) {
    std::string_view said;
    // Uses the same examine as write_skill, so each reported state maps to what a run would do:
    // Missing, Unmarked and EarlierBuild get rewritten, Foreign is kept.
    switch (examine(skills_dir(state) / skill.folder, skill.text).provenance) {
      case Provenance::Missing: said = "нет на месте"; break;
      case Provenance::ThisBuild: said = "из этой сборки"; break;
      case Provenance::Unmarked: said = "без метки: записано версией до меток"; break;
      case Provenance::EarlierBuild: said = "из прошлой сборки"; break;
      case Provenance::Foreign: said = "другая версия: доставлена контентом или правлена руками"; break;
    }
    out.emplace_back(std::string(skill.folder), std::string(said));
  }
  return out;
}

}  // namespace ambrel_brain::provision
