/*
 * Reads and writes scenarios as JSON. Each read_* function lists its struct's keys as required or
 * optional, each with a handler that stores the value, and json::Fields reads one object and feeds
 * every value to its handler. `pretty` writes the same structs back in a fixed key order and
 * writes null for an absent hero or ad, which the reader accepts, so a printed scenario reads
 * back. `parse` turns a read failure into a Russian message that gives the position, the offending
 * line and a table of the expected fields.
 */
#include "zizada_vazuvora/scenario/script.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace zizada_vazuvora::script {

namespace json = common::json;
namespace unicode = common::unicode;

// The same "9:16" the field table shows for aspect.
std::string default_aspect() { return "9:16"; }

// Members in aggregate order: look, palette, camera, avoid.
Style Style::defaults() {
  return {"clean commercial cinematography, natural motion", "soft daylight, warm highlights, muted shadows",
          "35mm lens, shallow depth of field, steady camera",
          "text overlays, watermarks, distorted hands, extra fingers, warped faces"};
}

// True as soon as one of the four fields has a non-blank character; a style of only white space
// counts as not set.
bool Style::задан() const {
  for (const std::string* s : {&look, &palette, &camera, &avoid})
    if (!unicode::blank(*s)) return true;
  return false;
}

// These words are the same ones read_shot accepts for beat. The final return covers a value
// outside the named enumerators, which prints as "build".
std::string_view text(Beat b) {
  switch (b) {
    case Beat::hook: return "hook";
    case Beat::build: return "build";
    case Beat::turn: return "turn";
    case Beat::payoff: return "payoff";
    case Beat::ad: return "ad";
  }
  return "build";
}

// The underscore of after_hook is written as a hyphen, matching the words read_ad accepts. A value
// outside the enumerators prints as "end".
std::string_view text(Placement p) {
  switch (p) {
    case Placement::after_hook: return "after-hook";
    case Placement::woven: return "woven";
    case Placement::end: return "end";
  }
  return "end";
}

namespace {

// A text field: the reader's string into `into`.
auto text_into(std::string& into) {
  // The lambda holds a reference to `into`, so the target must outlive the Fields::read call.
  // Every caller here passes a member of a local that outlives that call.
  return [&into](json::Reader& r) { into = r.string(); };
}

}  // namespace

// look, palette and camera are required. avoid may be missing and then keeps the value of a
// default-constructed Style.
Style read_style(json::Reader& r) {
  Style s;
  json::Fields("struct Style")
      .required("look", text_into(s.look))
      .required("palette", text_into(s.palette))
      .required("camera", text_into(s.camera))
      .optional("avoid", text_into(s.avoid))
      .read(r);
  return s;
}

Character read_character(json::Reader& r) {
  Character c;
  json::Fields("struct Character")
      .required("name", text_into(c.name))
      .required("appearance", text_into(c.appearance))
      .required("wardrobe", text_into(c.wardrobe))
      .read(r);
  return c;
}

Ad read_ad(json::Reader& r) {
  Ad a;
  json::Fields("struct Ad")
      .required("product", text_into(a.product))
      .required("claim", text_into(a.claim))
      .required("cta", text_into(a.cta))
      .required("placement",
                [&](json::Reader& r) {
                  // The tag's result is cast straight to Placement, so this word list and the enum
                  // must stay in the same order.
                  a.placement = static_cast<Placement>(r.tag({"after-hook", "woven", "end"}));
                })
      .read(r);
  return a;
}

Shot read_shot(json::Reader& r) {
  Shot s;
  json::Fields("struct Shot")
      .required("beat",
                [&](json::Reader& r) {
                  // The same cast as for placement: the word order must follow Beat's order.
                  s.beat = static_cast<Beat>(r.tag({"hook", "build", "turn", "payoff", "ad"}));
                })
      .required("action", text_into(s.action))
      .optional("camera", text_into(s.camera))
      .optional("shot_size", text_into(s.shot_size))
      .optional("light", text_into(s.light))
      .optional("caption", text_into(s.caption))
      .optional("seconds", [&](json::Reader& r) { s.seconds = r.u32(); })
      .optional("continuity", text_into(s.continuity))
      .optional("who", [&](json::Reader& r) { r.list([&](json::Reader& r) { s.who.push_back(r.string()); }); })
      .optional("end", text_into(s.end))
      .optional("eyeline", text_into(s.eyeline))
      .read(r);
  return s;
}

Script read_script(json::Reader& r) {
  Script s;
  json::Fields("struct Script")
      .required("title", text_into(s.title))
      .optional("logline", text_into(s.logline))
      .optional("style", [&](json::Reader& r) { s.style = read_style(r); })
      .optional("character",
                [&](json::Reader& r) {
                  // A null clears the single hero. This is how `pretty` writes a scenario without
                  // one.
                  if (r.null()) s.character.reset();
                  else s.character = read_character(r);
                })
      .optional("characters",
                [&](json::Reader& r) { r.list([&](json::Reader& r) { s.characters.push_back(read_character(r)); }); })
      .optional("ad",
                [&](json::Reader& r) {
                  if (r.null()) s.ad.reset();
                  else s.ad = read_ad(r);
                })
      .required("shots", [&](json::Reader& r) { r.list([&](json::Reader& r) { s.shots.push_back(read_shot(r)); }); })
      .optional("aspect", text_into(s.aspect))
      .read(r);
  return s;
}

// Read failures come out as json::Error. `parse` turns it into a message, and `from_answer` treats
// it as no scenario.
Script from_text(std::string_view text) { return json::read_document(text, read_script); }

Character character_from_text(std::string_view text) { return json::read_document(text, read_character); }

namespace {

json::OrderedJson texts(const std::vector<std::string>& list) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

json::OrderedJson to_json(const Character& c) {
  json::OrderedJson j = json::OrderedJson::object();
  j["name"] = c.name;
  j["appearance"] = c.appearance;
  j["wardrobe"] = c.wardrobe;
  return j;
}

json::OrderedJson to_json(const Ad& a) {
  json::OrderedJson j = json::OrderedJson::object();
  j["product"] = a.product;
  j["claim"] = a.claim;
  j["cta"] = a.cta;
  j["placement"] = text(a.placement);
  return j;
}

// Every field is written even when empty, so printed shots always carry all eleven keys; beat is
// written as its word.
json::OrderedJson to_json(const Shot& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["beat"] = text(s.beat);
  j["action"] = s.action;
  j["camera"] = s.camera;
  j["shot_size"] = s.shot_size;
  j["light"] = s.light;
  j["caption"] = s.caption;
  j["seconds"] = s.seconds;
  j["continuity"] = s.continuity;
  j["who"] = texts(s.who);
  j["end"] = s.end;
  j["eyeline"] = s.eyeline;
  return j;
}

}  // namespace

json::OrderedJson to_json(const Style& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["look"] = s.look;
  j["palette"] = s.palette;
  j["camera"] = s.camera;
  j["avoid"] = s.avoid;
  return j;
}

// Key order is title, logline, style, character, characters, ad, shots, aspect. An unset character
// or ad becomes null, not a missing key.
std::string pretty(const Script& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["title"] = s.title;
  j["logline"] = s.logline;
  j["style"] = to_json(s.style);
  j["character"] = s.character ? to_json(*s.character) : nullptr;
  json::OrderedJson heroes = json::OrderedJson::array();
  for (const auto& c : s.characters) heroes.push_back(to_json(c));
  j["characters"] = std::move(heroes);
  j["ad"] = s.ad ? to_json(*s.ad) : nullptr;
  json::OrderedJson shots = json::OrderedJson::array();
  for (const auto& shot : s.shots) shots.push_back(to_json(shot));
  j["shots"] = std::move(shots);
  j["aspect"] = s.aspect;
  return json::pretty(j);
}

std::string pretty(const Character& c) { return json::pretty(to_json(c)); }

namespace {

// The fields and types a scenario holds, shown under every fault of `parse`:
// key, type word and meaning, in columns counted in characters.
std::string field_table() {
  struct Row {
    bool shot;
    std::string_view key, type, meaning;
  };
  static constexpr Row rows[] = {
      {false, "title", "строка", "название ролика"},
      {false, "logline", "строка", "о чём это, одной фразой"},
      {false, "aspect", "строка", "\"9:16\""},
      {false, "style", "объект", "look, palette, camera, avoid — по-английски, строками"},
      {false, "character", "объект", "name, appearance, wardrobe; либо null"},
      {false, "characters", "массив", "те же объекты, когда героев несколько"},
      {false, "ad", "объект", "product, claim, cta; либо отсутствует"},
      {false, "shots", "массив", "кадры, по порядку; в каждом:"},
      {true, "beat", "строка", "hook | build | turn | payoff | ad"},
      {true, "action", "строка", "что происходит, по-английски и с глаголом"},
      {true, "end", "строка", "чем кадр кончается, по-английски — по желанию"},
      {true, "seconds", "число", "от 3 до 10"},
      {true, "camera", "строка", "движение камеры"},
      {true, "shot_size", "строка", "крупность"},
      {true, "light", "строка", "свет этой сцены"},
      {true, "eyeline", "строка", "кто куда смотрит"},
      {true, "who", "массив", "имена из character/characters"},
      {true, "caption", "строка", "титр по-русски"},
      {true, "continuity", "строка", "что совпадает с соседним кадром"},
  };
  std::string out;
  for (const Row& row : rows) {
    if (!out.empty()) out += '\n';
    if (row.shot) out += "  ";
    // A top-level row pads the key to 11 characters and the type to 9. A shot row is indented two
    // spaces and pads its type to 8.
    out += unicode::pad_right(row.key, 11);
    out += unicode::pad_right(row.type, row.shot ? 8 : 9);
    out += row.meaning;
  }
  return out;
}

// The line of `text` a fault stands on, trimmed, as "\nЗдесь: ..."; nothing
// when the text has no such line or it is blank. Lines end at line feeds (a
// carriage return before one belongs to the break), and a final line feed
// opens no further line.
std::string excerpt(std::string_view text, std::size_t line) {
  if (line == 0) line = 1;
  std::size_t number = 1;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view here = text.substr(0, lf);
    if (number == line) {
      if (lf != std::string_view::npos && here.ends_with('\r')) here.remove_suffix(1);
      const std::string_view trimmed = unicode::trim(here);
      if (trimmed.empty()) return {};
      return fmt::format("\nЗдесь: {}", trimmed);
    }
    if (lf == std::string_view::npos) break;
    // Drops the current line with its line feed. A text ending in a line feed therefore becomes
    // empty here, and the loop stops without opening another line.
    text.remove_prefix(lf + 1);
    ++number;
  }
  return {};
}

}  // namespace

// Returns the scenario or one message: "сценарий не разобрался: <error> (строка L, позиция C)."
// followed by the excerpt line when there is one, a blank line, "Поля и типы:" and the table.
std::variant<Script, std::string> parse(std::string_view text) {
  try {
    return from_text(text);
  } catch (const json::Error& e) {
    const json::Position at = e.position();
    return fmt::format("сценарий не разобрался: {} ({}).{}\n\nПоля и типы:\n{}", e.what(),
                       fmt::format("строка {}, позиция {}", at.line, at.column), excerpt(text, at.line), field_table());
  }
}

}  // namespace zizada_vazuvora::script
