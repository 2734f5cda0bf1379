// Provisioning of the agent runtime's profile: what the daemon does to it so
// that the agent knows the daemon's commands and behaves as the system needs.
//
//   - Three skill documents go into "skills/<folder>/SKILL.md" of the state
//     folder, each with a build marker ".из-сборки" beside it: the 64-bit
//     FNV-1a hash of the text the daemon last wrote there, 16 lowercase hex
//     digits, no line end. A file that matches neither this build's text nor
//     its marker was changed by someone else and is kept as it is.
//   - The plug-in "ambrel-reel" goes into the runtime folder's
//     "brain/ambrel-plugins/ambrel-reel".
//   - The runtime's settings file ".openvrisk-<profile>/openvrisk.json" in the
//     home folder is edited key by key and written back after a copy of it was
//     kept as "openvrisk.json.ambrel-bak".
//
// Everything is synchronous file work on the caller's thread; no lock is taken
// (the runtime itself may rewrite its settings file at any time).
//
// Implemented in provision.cpp; the skill documents' texts are in skills.cpp
// and the plug-in's files in plugin.cpp.
#pragma once

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace ambrel_brain::provision {

namespace fs = std::filesystem;

// An embedded skill: its folder name under the skills folder and its document.
struct Skill {
  std::string_view folder;
  std::string_view text;
};
// dashboards, worlds, machine, in this order.
std::span<const Skill> skills();

struct PluginFile {
  std::string_view name;
  std::string_view text;
};
// "openvrisk.plugin.json", "package.json", "index.js", in this order.
std::span<const PluginFile> plugin_files();

// The standard 64-bit FNV-1a hash of the bytes as 16 lowercase hex digits.
std::string build_marker(std::string_view text);

// A provisioning failure; what() is the text callers print.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Written {
  fs::path skills;                // the skills folder, as put into the runtime's settings
  std::vector<fs::path> written;  // skill files written in this run, in table order
  std::vector<fs::path> kept;     // skill files someone else changed, left alone
};

// The state folder `state` joined with "skills".
fs::path skills_dir(const fs::path& state);
// The state folder `state` joined with "runtime"/"brain"/"ambrel-plugins"/"ambrel-reel".
fs::path plugin_dir(const fs::path& state);
// The home folder `home` joined with ".openvrisk-<profile>"/"openvrisk.json".
fs::path config_path(const fs::path& home, std::string_view profile);

// Writes the skills and the plug-in, then applies every settings edit to the
// runtime's settings file when it can be read. Failures with skill and plug-in
// files are skipped silently; a settings file that is not JSON, or whose root,
// "skills" or "skills.load" is not an object, throws Error before the file is
// touched, and so does a failed `write`.
// The skills, the plug-in and the owner's model choices are those of the
// state folder `state`; the profile is the one in the home folder `home`.
Written write_skill(const fs::path& home, const fs::path& state, std::string_view profile);

// For each embedded skill, in table order: its folder name and where its file
// came from ("нет на месте", "из этой сборки", "без метки: записано версией до
// меток", "из прошлой сборки", "другая версия: доставлена контентом или правлена
// руками"), as found in the skills folder of the state folder `state`.
// Writes nothing.
std::vector<std::pair<std::string, std::string>> skills_state(const fs::path& state);

// Appends each of `names` that is not yet a text of the list doc.tools.<key>,
// creating "tools" and the list when missing. Does nothing when the document,
// "tools" or the member is there but of another kind.
void merge_tool_list(common::json::Json& doc, std::string_view key, std::span<const std::string_view> names);

// Writes a runtime settings document: creates the folder, copies an existing
// file over "<file>.ambrel-bak" (a failed copy writes nothing), then replaces
// the file atomically, keeping its mode (0600 for a new file), with the value
// as pretty JSON (keys sorted, UTF-8 unescaped) and one line feed. Throws Error.
void write(const fs::path& path, const common::json::Json& value);

}  // namespace ambrel_brain::provision
