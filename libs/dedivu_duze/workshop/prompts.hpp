// The editable prompt texts of the guest features and the comparison run.
//
// Every text has a stable key and a built-in text; a person may replace any of
// them in "промпты.json" in the state folder:
//   {"rules": {"<key>": "<text>", ...}}
// Reading skips leading byte-order marks; other top-level keys are ignored; a
// missing "rules" means no overrides. A file that cannot be read, does not
// parse, is not an object, or holds a "rules" that is not an object of texts
// means no overrides at all, and nothing is reported. An override counts only
// when it is not blank after trimming, and is then used exactly as stored.
// Overrides of keys outside the table are served by `text` but not listed by
// `all`. Nothing is cached: every call reads the file again, so an edit applies
// to the next request. No part of the system writes the file.
//
// All functions are safe to call from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dedivu_duze::prompts {

namespace fs = std::filesystem;

// One row of the built-in table.
struct Known {
  std::string_view key;
  std::string_view title;
  std::string_view description;
  std::string_view text;  // the built-in text
};

// The 13 rows in table order.
std::span<const Known> table();

// One prompt as `all` lists it.
struct Rule {
  std::string key;
  std::string title;
  std::string description;
  std::string text;      // in force now
  std::string default_;  // built in
  bool edited = false;   // the overrides hold a non-blank text for the key
  bool operator==(const Rule&) const = default;
};

using Saved = std::map<std::string, std::string>;

// state/"промпты.json".
fs::path file(const fs::path& state);
// The overrides read from the file's bytes by the rules above; empty on any fault.
Saved parse(std::string_view bytes);
// The overrides of the file at `path`; empty on any fault.
Saved saved_at(const fs::path& path);
// The built-in text of the key (matched byte for byte), or nothing.
std::optional<std::string> original(std::string_view key);
// The non-blank override of the key, else its built-in text, else "".
std::string text_at(const fs::path& path, std::string_view key);
std::string text(const fs::path& state, std::string_view key);
// The 13 records in table order, computed from the file in the state folder.
std::vector<Rule> all(const fs::path& state);

}  // namespace dedivu_duze::prompts
