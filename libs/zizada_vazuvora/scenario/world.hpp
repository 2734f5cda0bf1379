// Worlds: the bible of a reel series kept as plain files a person can read
// and edit, one folder per world under the worlds root ("миры" in the data
// folder, which the caller joins and passes in):
//
//   {root}/{slug(name)}/мир.json          Settings: name, about, style (pretty JSON)
//   {root}/{slug(name)}/лор.md            free-text lore
//   {root}/{slug(name)}/события.jsonl     the event log, one compact Event per line
//   {root}/{slug(name)}/персонажи/*.json  hero cards (script::Character)
//
// This is the reading side: nothing here creates or writes a file. Readers
// tolerate damage and stay silent: an unreadable hero card, event line or
// world folder is passed over. The one error a reader reports is a settings
// file that does not read. Nothing is cached; every call reads afresh. Files
// are read as UTF-8 text: one that is not counts as unreadable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zizada_vazuvora/scenario/script.hpp"

namespace zizada_vazuvora::world {

namespace fs = std::filesystem;

class Error : public std::runtime_error {
 public:
  enum class Kind { Missing, Io, Broken };
  // "мира «{name}» нет"
  static Error missing(std::string_view name);
  // "файловая система: {error}"
  static Error io(std::string_view error);
  // "настройка мира не читается: {reader's message}"
  static Error broken(std::string_view message);
  Kind kind() const { return kind_; }

 private:
  Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// A world's or a hero's name as a file name: `"*/:<>?\|` become "-", control
// characters a space; white space, then ".", then white space trimmed at both
// ends; the first 60 characters; "мир" when nothing is left.
std::string slug(std::string_view name);

// The content of мир.json.
struct Settings {
  std::string name;
  std::string about;
  script::Style style = script::Style::defaults();  // when the file has no "style"
  bool operator==(const Settings&) const = default;
};
// Throws common::json::Error.
Settings settings_from_text(std::string_view text);

// One line of события.jsonl.
struct Event {
  std::int64_t at = 0;
  std::string title;
  std::string what;
  std::vector<std::string> who;
  bool operator==(const Event&) const = default;
};
// Throws common::json::Error.
Event event_from_text(std::string_view line);

struct World {
  fs::path dir;
  Settings settings;

  // The stored names of every world whose settings read, in byte order; empty
  // when the root cannot be listed.
  static std::vector<std::string> list(const fs::path& root);
  // The existing world of that name; Missing when its settings file is not
  // a regular file, Broken when it does not read, Io when it cannot be read.
  // Creates nothing.
  static World find(const fs::path& root, std::string_view name);

  // The lore text; "" when missing or unreadable.
  std::string lore() const;
  // Every readable hero card, sorted by name (byte order, stable).
  std::vector<script::Character> cast() const;
  // The stored style, or four empty texts when it equals the built-in one.
  script::Style style() const;
  // Every readable event line, in file order.
  std::vector<Event> events() const;
};

}  // namespace zizada_vazuvora::world
