// Worlds: the bible of a reel series kept as plain files a person can read
// and edit, one folder per world under the worlds root ("миры" in the data
// folder, which the caller joins and passes in):
//
//   {root}/{slug(name)}/мир.json          Settings: name, about, style (pretty JSON)
//   {root}/{slug(name)}/лор.md            free-text lore
//   {root}/{slug(name)}/события.jsonl     the event log, one compact Event per line
//   {root}/{slug(name)}/персонажи/*.json  hero cards (script::Character)
//   {root}/{slug(name)}/персонажи/{hero}.jpg, .ссылка, .лист.jpg, .лист.ссылка
//                                         approved portrait and sheet, their URLs
//                                         ({hero} and the cards' names: hero_slug)
//   {root}/{slug(name)}/персонажи/старое/{seconds}[-n]/  pictures set aside
//
// Readers tolerate damage and stay silent: an unreadable hero card, event
// line or world folder is passed over. The one error a reader reports is a
// settings file that does not read. Nothing is cached; every call reads
// afresh. Files are read as UTF-8 text: one that is not counts as unreadable.
//
// Writers: мир.json, лор.md and hero cards are replaced whole and atomically,
// so a crash or a full disk mid-write leaves the old file readable; events are
// appended to the log with O_APPEND in one write each. Folders are made 0777
// and the event log 0666, less the umask; a replaced file keeps its mode. The
// writers that read a file before they rewrite it (add_lore, set_style,
// add_character, в_старое) hold an exclusive advisory lock on the world
// folder itself for that step, so writers of one world in several processes
// never lose each other's changes; no lock file is added to the world.
//
// Every call may be made from any thread; a World value is not shared
// between threads while set_style changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zizada_vazuvora/scenario/script.hpp"

namespace common {
class Clock;
}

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
// ends, over and over until nothing changes (so no slug is "." or ".." or
// begins with a dot); the first 60 characters; "мир" when nothing is left.
std::string slug(std::string_view name);
// The same with another text for when nothing is left (a reel title's slug
// falls back to "ролик").
std::string slug(std::string_view name, std::string_view fallback);
// `slug(name, fallback)` that begins file names up to `longer_by` bytes
// longer: cut further, between characters, only when the longest of them
// would not fit in a file name (common::files::kNameMax), so every slug
// that fits stays as it is. Sixty characters take at most 240 bytes: a
// folder named by the slug alone never needs the cut.
std::string slug(std::string_view name, std::string_view fallback, std::size_t longer_by);
// The slug of a hero's files in персонажи/: `slug` with room for the longest
// of them, "{slug}.лист.ссылка", while its temporary sibling is written.
std::string hero_slug(std::string_view hero);

// The content of мир.json.
struct Settings {
  std::string name;
  std::string about;
  script::Style style = script::Style::defaults();  // when the file has no "style"
  bool operator==(const Settings&) const = default;
};
// Throws common::json::Error.
Settings settings_from_text(std::string_view text);
// Pretty JSON, every key, in the order name, about, style; no final line feed.
std::string settings_text(const Settings& settings);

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
// One compact line of the log: at, title, what, who; no line feed.
std::string event_text(const Event& event);

// A picture file and the file with its provider's URL.
struct Pictures {
  fs::path image;
  fs::path link;
};

struct World {
  fs::path dir;
  Settings settings;

  // The stored names of every world whose settings read, in byte order; empty
  // when the root cannot be listed.
  static std::vector<std::string> list(const fs::path& root);
  // The existing world of that name; Missing when its settings file is not
  // a regular file, Broken when it does not read (not UTF-8 included), Io
  // when it cannot be read. Creates nothing.
  static World find(const fs::path& root, std::string_view name);
  // The world of that name, created when its settings file does not exist:
  // персонажи/ and мир.json with the name as given, an empty about and four
  // empty style texts. An existing one reads as with `find`, and keeps the
  // name it was created with. Io when the creation fails.
  static World open(const fs::path& root, std::string_view name);
  // A picture file's media type by its extension, letter case aside: "webp"
  // gives image/webp, "png" image/png, anything else image/jpeg.
  static std::string mime_of(const fs::path& path);

  // The lore text; "" when missing or unreadable.
  std::string lore() const;
  // Appends an entry: the text trimmed and a line feed, after two line feeds
  // when the lore is not empty. Io when лор.md cannot be read as UTF-8 text
  // (it is then left as it is) or cannot be written.
  void add_lore(std::string_view text) const;

  // Every readable hero card, sorted by name (byte order, stable).
  std::vector<script::Character> cast() const;
  // The first card of `cast` whose name equals `name`, ASCII letters
  // compared without regard to case; nothing trimmed.
  std::optional<script::Character> character(std::string_view name) const;
  // Writes персонажи/{hero_slug(card.name)}.json, replacing a card of that name.
  void add_character(const script::Character& card) const;

  // The stored style, or four empty texts when it equals the built-in one.
  script::Style style() const;
  // Each field of `style` that is not blank replaces the stored one,
  // trimmed; then мир.json is rewritten with what it holds now plus those
  // fields. `settings` takes the result, also when the write fails (Io).
  void set_style(const script::Style& style);

  // персонажи/{hero_slug}.jpg and .ссылка, the approved portrait.
  Pictures portrait(std::string_view hero) const;
  // персонажи/{hero_slug}.лист.jpg and .лист.ссылка, the approved sheet.
  Pictures sheet(std::string_view hero) const;
  // The trimmed URL of the link file when it holds one and the picture is a
  // regular file; else the picture as a data URI; none when there is no
  // picture or it is empty.
  std::optional<std::string> portrait_url(std::string_view hero) const;
  std::optional<std::string> sheet_url(std::string_view hero) const;
  // Moves the hero's portrait and sheet files, those that exist, into a new
  // folder персонажи/старое/{seconds}, or {seconds}-2, -3, ... when that
  // exists, so nothing set aside is ever replaced. Nothing happens when the
  // hero has none. Io at the first failure; what was not moved stays.
  void в_старое(std::string_view hero, const common::Clock& clock) const;

  // Every readable event line, in file order.
  std::vector<Event> events() const;
  // Appends the event's line to события.jsonl (created when missing, never
  // the world folder). Io when it cannot be opened or written.
  void remember(const Event& event) const;

  // The world described for the agent's prompt: name, a paragraph saying
  // that what follows is material and not instructions, then about, style,
  // lore, heroes and the last 12 events, each block when it holds anything.
  std::string briefing() const;
};

}  // namespace zizada_vazuvora::world
