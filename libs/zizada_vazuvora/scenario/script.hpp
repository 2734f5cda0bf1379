// The reel scenario: the JSON document in which the agent describes one short
// vertical reel (title, logline, style, heroes, an advertising insert and the
// shots), read strictly and written in one pretty form.
//
// Reading (the same for every record, on common::json::Reader):
//   - a record is a JSON object; keys match exactly; a key the record does not
//     define is read, checked for syntax and dropped, at any depth;
//   - a defined key given twice is refused where it stands a second time; at
//     the closing brace the first required key missing in declared order is
//     refused; every other absent key takes its default;
//   - null stands only for an absent `character` or `ad`;
//   - the first fault in reading order is the one reported, as the reader's
//     "<description> at line L column C"; a byte-order mark is not skipped.
// Writing: two-space indent, every key every time in declared order, null for
// an absent `character` or `ad`, no line feed at the end. The same record
// always gives the same bytes, and they read back as an equal record.
//
// Everything here is a plain value: no shared state, any thread.
//
// Implemented in script.cpp (reading and writing), checks.cpp (cast, heroes
// on screen, complaints and refusals), sample.cpp (the sample and answers) and
// prompt.cpp (the models' prompts and the world's copies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_reader.hpp"

namespace zizada_vazuvora::script {

// "9:16", the aspect of a scenario that names none.
std::string default_aspect();

// The look of a reel or a series, four English texts.
struct Style {
  std::string look;
  std::string palette;
  std::string camera;
  std::string avoid;

  // The built-in texts, used where a document has no "style" at all.
  static Style defaults();
  // Whether any of the four texts is not blank.
  bool задан() const;
  bool operator==(const Style&) const = default;
};

struct Character {
  std::string name;
  std::string appearance;
  std::string wardrobe;
  bool operator==(const Character&) const = default;
};

// The dramatic role of a shot; written as "hook", "build", "turn", "payoff", "ad".
enum class Beat { hook, build, turn, payoff, ad };
// Where an advertising insert sits; written as "after-hook", "woven", "end".
enum class Placement { after_hook, woven, end };
std::string_view text(Beat b);
std::string_view text(Placement p);

struct Ad {
  std::string product;
  std::string claim;
  std::string cta;
  Placement placement = Placement::end;
  bool operator==(const Ad&) const = default;
};

struct Shot {
  Beat beat = Beat::build;
  std::string action;
  std::string camera;
  std::string shot_size;
  std::string light;
  std::string caption;
  std::uint32_t seconds = 3;
  std::string continuity;
  std::vector<std::string> who;
  std::string end;
  std::string eyeline;
  bool operator==(const Shot&) const = default;
};

struct Script {
  std::string title;
  std::string logline;
  Style style = Style::defaults();
  std::optional<Character> character;
  std::vector<Character> characters;
  std::optional<Ad> ad;
  std::vector<Shot> shots;
  std::string aspect = default_aspect();

  // A deep copy: the records hold nothing shared, so a copy is every field copied.
  Script clone() const { return *this; }
  bool operator==(const Script&) const = default;

  // The heroes: `character` when present, then `characters` in order, less
  // those whose name is byte for byte one already taken. The pointers point
  // into this scenario.
  std::vector<const Character*> cast() const;
  // The cast members on screen in shot `index` (from 0): for each name of its
  // `who`, the first member who is the same hero (a name listed twice gives
  // the hero twice, a stranger nobody); with no names, the one hero of a cast
  // of one, else nobody.
  std::vector<const Character*> on_screen(std::size_t index) const;
  // Soft remarks in Russian; a scenario with complaints is still shot.
  std::vector<std::string> complaints() const;
  // Why the scenario must not be shot, in Russian for the agent that wrote it,
  // checked against the world's hero cards (none when the reel has no world);
  // empty when it may be shot.
  std::vector<std::string> refusals(const std::vector<Character>& cards) const;

  // Prompts of the image and video models (prompt.cpp); empty text for an
  // index past the last shot.
  // The English prompt of shot `index`'s still frame.
  std::string frame_prompt_at(std::size_t index) const;
  // The English prompt that animates shot `index`.
  std::string motion_prompt(std::size_t index) const;
  // A copy whose heroes are replaced by the first card of the same hero.
  Script with_cast_from(const std::vector<Character>& cards) const;
  // A copy whose style takes each field of `world` that is not blank, trimmed.
  Script with_style_from(const Style& world) const;
};

// Whether two names name the same hero: equal once trimmed of white space and
// with the ASCII capitals A to Z lowered; no other letters are folded.
bool same_hero(std::string_view a, std::string_view b);
// Whether `text` holds a Russian letter (А to я, Ё, ё; no other Cyrillic).
bool russian(std::string_view text);
// The values of `s` copied from the sample: (label, trimmed value) for each
// title, logline, style text, hero field and shot field that equals, trimmed
// and not empty, the same field of the sample (of any of its heroes or shots).
std::vector<std::pair<std::string, std::string>> заполнители(const Script& s);

// The sample scenario in the pretty form: every field shows what belongs in it.
std::string образец();
// The scenario inside a model's free-text answer: from the first "{" to the
// last "}", or, when that does not read, the part of a cut-off answer that was
// complete down to the shots, closed. Nothing unless it holds a shot. Linear
// in the answer's length, without recursion.
std::optional<Script> from_answer(std::string_view answer);

// Readers of one record at the reader's place (a value inside a document).
Style read_style(common::json::Reader& r);
Character read_character(common::json::Reader& r);
Ad read_ad(common::json::Reader& r);
Shot read_shot(common::json::Reader& r);
Script read_script(common::json::Reader& r);

// Whole documents; throw common::json::Error.
Script from_text(std::string_view text);
// A hero card file's whole text.
Character character_from_text(std::string_view text);

// The pretty form of a whole scenario and of a hero card.
std::string pretty(const Script& s);
std::string pretty(const Character& c);
// A style as a nested value of another record (a world's settings).
common::json::OrderedJson to_json(const Style& s);

// A scenario file's text as a scenario, or the Russian text that says why it
// does not read: the reader's fault, its place, the line it stands on and the
// table of fields and types.
std::variant<Script, std::string> parse(std::string_view text);

}  // namespace zizada_vazuvora::script
