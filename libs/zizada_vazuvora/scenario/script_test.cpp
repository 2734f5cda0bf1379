/*
 * Tests of the scenario reader and writer: the refusal text `parse` gives for faulty inputs, the
 * defaults a minimal text takes, undefined keys dropped at every depth, the fixed pretty form, and
 * characters kept across a write and a read. Texts are built with `one_shot` and `nested` and
 * passed through `from_text`, `parse` or `pretty`. Results are compared with literal strings, so
 * the exact wording of the reader's faults, their columns and every byte of the written form are
 * pinned here; changing any of them means changing these expectations.
 */
#include "zizada_vazuvora/scenario/script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace scenario_script_test {

using namespace zizada_vazuvora::script;
namespace json = common::json;

// The table every refusal of `parse` ends with, as a person reads it.
const std::string_view kFields =
    "title      строка   название ролика\n"
    "logline    строка   о чём это, одной фразой\n"
    "aspect     строка   \"9:16\"\n"
    "style      объект   look, palette, camera, avoid — по-английски, строками\n"
    "character  объект   name, appearance, wardrobe; либо null\n"
    "characters массив   те же объекты, когда героев несколько\n"
    "ad         объект   product, claim, cta; либо отсутствует\n"
    "shots      массив   кадры, по порядку; в каждом:\n"
    "  beat       строка  hook | build | turn | payoff | ad\n"
    "  action     строка  что происходит, по-английски и с глаголом\n"
    "  end        строка  чем кадр кончается, по-английски — по желанию\n"
    "  seconds    число   от 3 до 10\n"
    "  camera     строка  движение камеры\n"
    "  shot_size  строка  крупность\n"
    "  light      строка  свет этой сцены\n"
    "  eyeline    строка  кто куда смотрит\n"
    "  who        массив  имена из character/characters\n"
    "  caption    строка  титр по-русски\n"
    "  continuity строка  что совпадает с соседним кадром";

// A scenario text with one shot whose members after beat and action are `more`.
std::string one_shot(std::string_view more) {
  // `more` follows the action member directly, so a non-empty `more` must begin with a comma; with
  // "" the shot holds only beat and action and everything else takes its default. The text before
  // `more` is 55 bytes long, which gives the columns in the cases below.
  return R"({"title": "t", "shots": [{"beat": "hook", "action": "a")" + std::string(more) + "}]}";
}

// `depth` opening brackets and then as many closing ones, e.g. nested(2) is "[[]]"; used to reach
// deep nesting with a short call.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The head of a refusal for a one-line text: the fault, its place in
// Russian and the whole line as the excerpt.
std::string on_the_line(std::string_view text, std::string_view fault, int column) {
  // The same column is printed twice, once in the reader's English and once in the Russian place;
  // the excerpt is the whole text because the text has one line.
  return fmt::format("{} at line 1 column {} (строка 1, позиция {}).\nЗдесь: {}", fault, column, column, text);
}

// Each case gives only the head of the refusal; the loop strips the fixed prefix and the fields
// table before comparing.
TEST(ScenarioParse, RefusalsNameTheFaultItsPlaceAndTheLine) {
  // Pins the table's size in bytes, where each Cyrillic letter takes two, so a change to the table
  // fails here as well as in every case.
  ASSERT_EQ(kFields.size(), 1312u);
  // The first inner "[" of who's array stands at column 66 (55 bytes of shot, then `, "who": [`
  // ends at 65), and the fault is reported there, at the first depth where a string is expected,
  // not anywhere deeper.
  const std::string who_deep = one_shot(R"(, "who": [)" + nested(128) + "]");
  // Columns point at the last byte of the faulty value: in one_shot(R"(, "seconds": -1)") the
  // value starts after 68 bytes, so `-1` fills columns 69 and 70 and the fault is at 70. Empty
  // text is at column 0, and a byte-order mark is refused at column 1. Cases that end in EOF carry
  // no excerpt line, and the CRLF case shows its line without the carriage return.
  struct Case {
    std::string text;
    std::string want;  // the text before the table
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0 (строка 1, позиция 0)."},
      {"\xEF\xBB\xBF{\"title\": \"t\", \"shots\": []}",
       "expected value at line 1 column 1 (строка 1, позиция 1).\n"
       "Здесь: \xEF\xBB\xBF{\"title\": \"t\", \"shots\": []}"},
      {R"({"logline": "x"})", on_the_line(R"({"logline": "x"})", "missing field `title`", 16)},
      {"{\"title\": \"t\", \"shots\": [\n  {\"beat\": \"hook\", \"action\": \"a\", \"action\": \"b\"}\n]}",
       "duplicate field `action` at line 2 column 42 (строка 2, позиция 42).\n"
       R"(Здесь: {"beat": "hook", "action": "a", "action": "b"})"},
      {R"({"title": "t", "shots": [{"beat": "Hook", "action": "a"}]})",
       on_the_line(R"({"title": "t", "shots": [{"beat": "Hook", "action": "a"}]})",
                   "unknown variant `Hook`, expected one of `hook`, `build`, `turn`, `payoff`, `ad`", 40)},
      {R"({"title": "t", "shots": [{"beat": null, "action": "a"}]})",
       on_the_line(R"({"title": "t", "shots": [{"beat": null, "action": "a"}]})", "expected value", 35)},
      {R"({"title": "t", "shots": [], "ad": {"product": "p", "claim": "c", "cta": "go"}})",
       on_the_line(R"({"title": "t", "shots": [], "ad": {"product": "p", "claim": "c", "cta": "go"}})",
                   "missing field `placement`", 77)},
      {R"({"title": "t", "shots": [], "ad": {"product": "p", "claim": "c", "cta": "go", "placement": "after_hook"}})",
       on_the_line(
           R"({"title": "t", "shots": [], "ad": {"product": "p", "claim": "c", "cta": "go", "placement": "after_hook"}})",
           "unknown variant `after_hook`, expected one of `after-hook`, `woven`, `end`", 103)},
      {one_shot(R"(, "seconds": "5")"),
       on_the_line(one_shot(R"(, "seconds": "5")"), R"(invalid type: string "5", expected u32)", 71)},
      {one_shot(R"(, "seconds": 4.0)"),
       on_the_line(one_shot(R"(, "seconds": 4.0)"), "invalid type: floating point `4.0`, expected u32", 71)},
      {one_shot(R"(, "seconds": -1)"),
       on_the_line(one_shot(R"(, "seconds": -1)"), "invalid value: integer `-1`, expected u32", 70)},
      {one_shot(R"(, "seconds": 4294967296)"),
       on_the_line(one_shot(R"(, "seconds": 4294967296)"), "invalid value: integer `4294967296`, expected u32", 78)},
      {one_shot(R"(, "seconds": 1e400)"), on_the_line(one_shot(R"(, "seconds": 1e400)"), "number out of range", 73)},
      {one_shot(R"(, "who": "Anna")"),
       on_the_line(one_shot(R"(, "who": "Anna")"), R"(invalid type: string "Anna", expected a sequence)", 70)},
      {R"({"title": "t", "style": null, "shots": []})",
       on_the_line(R"({"title": "t", "style": null, "shots": []})", "invalid type: null, expected struct Style", 28)},
      {R"({"title": "t", "style": {}, "shots": []})",
       on_the_line(R"({"title": "t", "style": {}, "shots": []})", "missing field `look`", 26)},
      // The first fault in reading order is reported, not the text cut off after it.
      {R"({"title": 5,)", on_the_line(R"({"title": 5,)", "invalid type: integer `5`, expected a string", 11)},
      {who_deep, on_the_line(who_deep, "invalid type: sequence, expected a string", 66)},
      {R"({"title": "t", "shots": []} x)", on_the_line(R"({"title": "t", "shots": []} x)", "trailing characters", 29)},
      {"{\"title\": \"t\",\r\n\"shots\": 5\r\n}",
       "invalid type: integer `5`, expected a sequence at line 2 column 10 (строка 2, позиция 10).\n"
       "Здесь: \"shots\": 5"},
      {"{\"title\": \"t\",\n \t ", "EOF while parsing an object at line 2 column 3 (строка 2, позиция 3)."},
      {"{\"title\": \"t\",\n", "EOF while parsing an object at line 2 column 0 (строка 2, позиция 0)."},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
    std::string text = std::get<std::string>(got);
    // The tail is two line feeds, the Russian heading and the table, identical for every fault.
    const std::string tail = "\n\nПоля и типы:\n" + std::string(kFields);
    ASSERT_TRUE(text.ends_with(tail)) << c.text;
    // Cutting the tail leaves exactly "сценарий не разобрался: " followed by the head, which the
    // next line checks.
    text.resize(text.size() - tail.size());
    EXPECT_EQ(text, "сценарий не разобрался: " + c.want) << c.text;
  }
}

// Only title and shots are required; every other key of the scenario takes its default.
TEST(ScenarioRead, MinimalTextTakesEveryDefault) {
  const Script s = from_text(R"({"title": "Ночь", "shots": []})");
  EXPECT_EQ(s.title, "Ночь");
  EXPECT_EQ(s.logline, "");
  EXPECT_EQ(s.style, Style::defaults());
  EXPECT_EQ(s.style.avoid, "text overlays, watermarks, distorted hands, extra fingers, warped faces");
  EXPECT_FALSE(s.character);
  EXPECT_TRUE(s.characters.empty());
  EXPECT_FALSE(s.ad);
  EXPECT_TRUE(s.shots.empty());
  EXPECT_EQ(s.aspect, "9:16");
  EXPECT_EQ(default_aspect(), "9:16");

  const Shot shot = from_text(one_shot("")).shots.at(0);
  // seconds defaults to 3 when the shot does not give it.
  EXPECT_EQ(shot.seconds, 3u);
  EXPECT_EQ(shot.beat, Beat::hook);
  EXPECT_TRUE(shot.who.empty());
  // Reading accepts the whole u32 range from 0 to 4294967295; the 3 to 10 of the fields table is
  // not enforced on reading.
  EXPECT_EQ(from_text(one_shot(R"(, "seconds": 0)")).shots.at(0).seconds, 0u);
  EXPECT_EQ(from_text(one_shot(R"(, "seconds": 4294967295)")).shots.at(0).seconds, 4294967295u);

  // A present style never borrows the built-in texts.
  const Script styled = from_text(
      R"({"title": "t", "shots": [], "style": {"look": "l", "palette": "p", "camera": "c"}})");
  // The document's style replaces the built-in texts as a whole, so the avoid it leaves out reads
  // as "" rather than the default text.
  EXPECT_EQ(styled.style, (Style{"l", "p", "c", ""}));

  // Null and absence are the same record for `character` and `ad`, and both
  // are written as null.
  const Script nulls = from_text(R"({"title": "t", "shots": [], "character": null, "ad": null})");
  // Passing null for `character` and `ad` yields a record equal to leaving them out.
  EXPECT_EQ(nulls, from_text(R"({"title": "t", "shots": []})"));
  EXPECT_THAT(pretty(nulls), testing::HasSubstr("\n  \"character\": null,\n"));
  EXPECT_THAT(pretty(nulls), testing::HasSubstr("\n  \"ad\": null,\n"));
}

// Keys a record does not define, of every JSON type and at every level, are
// read and dropped: the record is the one without them and writing loses them.
TEST(ScenarioRead, UndefinedKeysAreSkippedAtEveryLevel) {
  // One key of every JSON type; the string "{[" checks that brackets inside a string are not
  // counted as nesting.
  const std::string junk = R"("x": null, "X": true, "n": -1.5e3, "s": "{[", "l": [1, {"a": []}], "o": {"k": [null]})";
  // "Title" differs from "title" only in case and is dropped as undefined, which shows that keys
  // match exactly. "zz" holds 200 levels of arrays, deeper than who_deep, and is skipped without
  // fault.
  const std::string with = R"({)" + junk + R"(, "title": "t", "style": {)" + junk +
                           R"(, "look": "l", "palette": "p", "camera": "c"}, "character": {)" + junk +
                           R"(, "name": "Anna", "appearance": "a", "wardrobe": "w"}, "characters": [{"name": "B", )" +
                           junk + R"(, "appearance": "a", "wardrobe": "w"}], "ad": {"product": "p", )" + junk +
                           R"(, "claim": "c", "cta": "go", "placement": "woven"}, "shots": [{"beat": "ad", )" + junk +
                           R"(, "action": "act", "who": ["Anna"]}], "Title": 1, "zz": )" + nested(200) + "}";
  const std::string without =
      R"({"title": "t", "style": {"look": "l", "palette": "p", "camera": "c"}, "character": {"name": "Anna", )"
      R"("appearance": "a", "wardrobe": "w"}, "characters": [{"name": "B", "appearance": "a", "wardrobe": "w"}], )"
      R"("ad": {"product": "p", "claim": "c", "cta": "go", "placement": "woven"}, "shots": [{"beat": "ad", )"
      R"("action": "act", "who": ["Anna"]}]})";
  const Script s = from_text(with);
  EXPECT_EQ(s, from_text(without));
  // Equal records write equal bytes, so the dropped keys leave no trace in the written form.
  EXPECT_EQ(pretty(s), pretty(from_text(without)));
  EXPECT_EQ(s.ad->placement, Placement::woven);
  EXPECT_EQ(s.shots.at(0).beat, Beat::ad);
  // Each undefined key, at whatever level it stood, is absent from the output.
  for (std::string_view gone : {"\"x\": ", "\"X\": ", "\"l\": ", "\"o\": ", "\"Title\": ", "\"zz\": "})
    EXPECT_THAT(pretty(s), testing::Not(testing::HasSubstr(gone)));
}

TEST(ScenarioWrite, PrettyFormIsFixed) {
  Script s = from_text(R"({"title": "t", "shots": []})");
  s.style = {"l", "p", "c", ""};
  s.character = Character{"Anna", "tall", "coat"};
  s.ad = Ad{"p", "c", "go", Placement::after_hook};
  // Aggregate order follows the declaration of Shot: beat, action, camera, shot_size, light,
  // caption, seconds, continuity, who, end, eyeline.
  s.shots.push_back(Shot{Beat::payoff, "act", "cam", "close", "warm", "Титр", 5, "same", {"Anna", "Bob"}, "end", "up"});
  // Every key is written even when empty (logline "", characters []); placement after_hook is
  // written with a hyphen; no line feed follows the closing brace.
  EXPECT_EQ(pretty(s), R"({
  "title": "t",
  "logline": "",
  "style": {
    "look": "l",
    "palette": "p",
    "camera": "c",
    "avoid": ""
  },
  "character": {
    "name": "Anna",
    "appearance": "tall",
    "wardrobe": "coat"
  },
  "characters": [],
  "ad": {
    "product": "p",
    "claim": "c",
    "cta": "go",
    "placement": "after-hook"
  },
  "shots": [
    {
      "beat": "payoff",
      "action": "act",
      "camera": "cam",
      "shot_size": "close",
      "light": "warm",
      "caption": "Титр",
      "seconds": 5,
      "continuity": "same",
      "who": [
        "Anna",
        "Bob"
      ],
      "end": "end",
      "eyeline": "up"
    }
  ],
  "aspect": "9:16"
})");
  // The written form reads back as an equal record.
  EXPECT_EQ(from_text(pretty(s)), s);
  // A hero card uses the same two-space form, also with no final line feed.
  EXPECT_EQ(pretty(*s.character), "{\n  \"name\": \"Anna\",\n  \"appearance\": \"tall\",\n  \"wardrobe\": \"coat\"\n}");
  EXPECT_EQ(character_from_text(pretty(*s.character)), *s.character);

  // A copy is deep: changing it leaves the original as it was.
  Script copy = s.clone();
  EXPECT_EQ(copy, s);
  // Changing the copy's nested vector and optional must leave the original's values untouched.
  copy.shots[0].who[0] = "Carl";
  copy.character->name = "Carl";
  EXPECT_EQ(s.shots[0].who[0], "Anna");
  EXPECT_EQ(s.character->name, "Anna");
}

// Texts are written with the few escapes JSON needs (lower-case hex) and
// everything else raw; they read back the same, and the same record always
// gives the same bytes.
TEST(ScenarioWrite, TextsKeepEveryCharacter) {
  std::string all;
  // Every control character from 0 to 0x1F, which JSON forbids raw inside strings.
  for (char c = 0; c < 0x20; ++c) all += c;
  // Quote, backslash, slash, DEL and several multi-byte UTF-8 characters, of which only quote and
  // backslash need escaping.
  all += "\"\\/\x7F\xE2\x80\xA8 Жёлтый 😀";
  const std::string written =
      R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
      "\\\"\\\\/\x7F\xE2\x80\xA8 Жёлтый 😀\"";
  Script s = from_text(R"({"title": "t", "shots": []})");
  s.title = all;
  s.characters.push_back({all, all, all});
  // who also holds an empty name, which must survive the round trip like any other text.
  s.shots.push_back(Shot{Beat::hook, all, all, all, all, all, 3, all, {all, ""}, all, all});
  const std::string bytes = pretty(s);
  EXPECT_THAT(bytes, testing::StartsWith("{\n  \"title\": " + written + ",\n"));
  EXPECT_EQ(from_text(bytes), s);
  // Writing what was read back repeats the same bytes, so writing is stable.
  EXPECT_EQ(pretty(from_text(bytes)), bytes);
  // The written document ends at its closing brace, with no line feed.
  EXPECT_FALSE(bytes.ends_with('\n'));
}

}  // namespace scenario_script_test
