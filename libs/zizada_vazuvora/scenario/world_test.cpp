/*
 * Tests for the world module: slugs, and finding, listing and opening worlds, hero cards, style
 * merging, lore, picture references, setting pictures aside, the event log, file modes and locking
 * across processes. Each test builds its worlds in a fresh TempDir, often by writing files by
 * hand, and then checks the public calls against the bytes on disk. The helpers `times`,
 * `settings_file` and `in_processes` build long names, settings texts and concurrent child
 * processes. The last two tests fork: one races two lore writers, and one cuts a settings write
 * short with a file size limit.
 */
#include "zizada_vazuvora/scenario/world.hpp"

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "support/testsupport.hpp"

namespace scenario_world_test {

using namespace zizada_vazuvora::world;
using zizada_vazuvora::script::Character;
using zizada_vazuvora::script::Style;
using testsupport::TempDir;
using testsupport::write_file;
using testing::HasSubstr;
using testing::StartsWith;

// A settings text whose name differs from the folder it is put in, so `find(root, "w")` locates
// the folder by slug while the stored name stays "Альфа".
const char* const ok_settings = R"({"name": "Альфа", "about": "о море"})";

TEST(World, Slug) {
  const std::string seventy(70, 'x');
  // "ж" is two bytes in UTF-8, so seventy of them are 140 bytes; the slug keeps 60 characters,
  // which is the first 120 bytes.
  const std::string cyrillic70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "ж";
    return s;
  }();
  // Each pair is a name and its expected slug. For example, in ". .x" the leading dot goes, then
  // the space, then the next dot, leaving "x". In "a . b" the inner dot stays, because only the
  // ends are trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"", "мир"},
      {" . .. ", "мир"},
      {"Ночь/день: 2?", "Ночь-день- 2-"},
      {"a\tb\x7f"
       "c",
       "a b c"},
      {"  .Зима. ", "Зима"},
      {"a\"*<>\\|b", "a------b"},
      {seventy, std::string(60, 'x')},
      {cyrillic70, cyrillic70.substr(0, 120)},
      // Trimmed until nothing changes: no slug is "." or ".." or begins with a dot.
      {". . .", "мир"},
      {". .. .", "мир"},
      {". .x", "x"},
      {"x. .", "x"},
      {"..", "мир"},
      {"\x01.\x02", "мир"},
      {"a . b", "a . b"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(slug(name), want) << name;
}

// Whatever the name, the slug is one path component that stays inside the root.
TEST(World, SlugIsAlwaysOneNameInsideTheFolder) {
  // Names built to escape the root: parent references, absolute paths, backslashes, and dots
  // hidden behind control or no-break space characters.
  for (std::string name : {"../..", "/etc/passwd", " ..\t", "\\..\\", ".\x7f.", "..\u00a0.", "a/../b"}) {
    const std::string s = slug(name);
    EXPECT_FALSE(s.empty()) << name;
    EXPECT_NE(s.front(), '.') << name;
    EXPECT_EQ(s.find('/'), std::string::npos) << name;
    EXPECT_EQ(s.find('\\'), std::string::npos) << name;
  }
}

// Repeats `piece` n times, to build names of many multi-byte characters.
std::string times(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// A slug stays the first 60 characters unless the longest file name made of
// it would not fit in 255 bytes: then it is cut between characters, and only
// as far as it must be.
TEST(World, SlugsAreCutOnlyWhereTheirLongestFileNameWouldNotFit) {
  // The bytes left for a hero slug. The longest hero file is the slug plus ".лист.ссылка" (22
  // bytes), and it is written under a temporary name up to kTemporarySuffixMax bytes longer. All
  // of that must fit in 255 bytes.
  const std::size_t hero_room = 255 - std::string_view(".лист.ссылка").size() - common::files::kTemporarySuffixMax;
  struct Case {
    std::string name;
    std::string world, hero;  // the folder's slug and the hero files' slug
  };
  // "😀" is four bytes, so sixty of them take 240 bytes: enough for a world folder, but too many
  // for hero files. That slug is cut to whole characters, hero_room / 4 of them. With a leading
  // "a", one byte is taken first, giving (hero_room - 1) / 4.
  const Case cases[] = {
      {"Анна", "Анна", "Анна"},
      {times("ж", 70), times("ж", 60), times("ж", 60)},     // 120 bytes: as before
      {times("中", 60), times("中", 60), times("中", 60)},  // 180 bytes: as before
      {times("😀", 60), times("😀", 60), times("😀", static_cast<int>(hero_room / 4))},
      {"a" + times("😀", 59), "a" + times("😀", 59), "a" + times("😀", static_cast<int>((hero_room - 1) / 4))},
      {"", "мир", "мир"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slug(c.name), c.world) << c.name;
    EXPECT_EQ(hero_slug(c.name), c.hero) << c.name;
    EXPECT_LE(hero_slug(c.name).size(), hero_room) << c.name;
  }
  // With longer_by 250 only 5 bytes remain, so one four-byte character fits and a second would
  // not.
  EXPECT_EQ(slug(times("😀", 60), "мир", 250), "😀") << "a cut leaves whole characters only";
}

// A hero of sixty four-byte characters gets a card, a portrait and a sheet
// that can be written as the casting writes them, found by the whole name.
TEST(World, AHeroOfALongNameIsWrittenAndFound) {
  TempDir dir;
  const std::string name = times("😀", 60);
  auto w = World::open(dir.path(), name);
  // 240 bytes fit a folder name, so the world folder keeps the whole name.
  EXPECT_EQ(w.dir.filename(), name);
  w.add_character({name, "a", "w"});
  // The card file is named by the shorter hero_slug, yet `character` matches the name stored
  // inside the card.
  EXPECT_EQ(w.character(name), (Character{name, "a", "w"})) << "the card keeps the whole name";
  for (const Pictures& p : {w.portrait(name), w.sheet(name)}) {
    common::files::write_shared(p.image, "\xFF\xD8jpeg");
    common::files::write_shared(p.link, "https://fal.example/" + p.link.filename().string());
  }
  // The link file's own name holds hero_slug, and the URL is taken from the link because the
  // picture beside it is a regular file.
  EXPECT_EQ(w.sheet_url(name), "https://fal.example/" + hero_slug(name) + ".лист.ссылка");
  common::ManualClock clock;
  w.в_старое(name, clock);
  // After the pictures are moved into старое/, no portrait is left to reference.
  EXPECT_EQ(w.portrait_url(name), std::nullopt);
}

TEST(World, FindOpensOnlyAWorldThatIsThere) {
  TempDir dir;
  const fs::path root = dir / "миры";

  try {
    // The slash makes the slug "Ночь-день". The error still quotes the name as it was asked.
    World::find(root, "Ночь/день");
    FAIL() << "found a world that is not there";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Missing);
    EXPECT_STREQ(e.what(), "мира «Ночь/день» нет");  // the name as asked, not its slug
  }
  // A failed `find` creates nothing, not even the worlds root.
  EXPECT_FALSE(fs::exists(root));

  write_file(root / "Ночь-день/мир.json", R"({"name": "Первое имя"})");
  auto w = World::find(root, "Ночь/день");
  EXPECT_EQ(w.dir, root / "Ночь-день");
  EXPECT_EQ(w.settings.name, "Первое имя");  // the stored name, whatever was asked
  EXPECT_EQ(w.settings.about, "");
  EXPECT_EQ(w.settings.style, Style::defaults());

  // A duplicate key makes the settings unreadable. The message carries the reader's position, and
  // the file is left as it was.
  const std::string broken = "{\"name\": \"Б\",\n \"name\": \"В\"}";
  write_file(root / "Б/мир.json", broken);
  try {
    World::find(root, "Б");
    FAIL() << "a broken settings file opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Broken);
    EXPECT_STREQ(e.what(), "настройка мира не читается: duplicate field `name` at line 2 column 7");
  }
  EXPECT_EQ(testsupport::read_file(root / "Б/мир.json"), broken);

  // A settings folder in place of the file is no world.
  fs::create_directories(root / "В/мир.json");
  // A folder where мир.json should be is not a regular file, so `find` throws.
  EXPECT_THROW(World::find(root, "В"), Error);
}

TEST(World, ListGivesStoredNamesInByteOrderAndSkipsWhatDoesNotRead) {
  TempDir dir;
  const fs::path root = dir / "миры";
  // A root that does not exist lists as empty rather than throwing.
  EXPECT_TRUE(World::list(root).empty());

  write_file(root / "a/мир.json", ok_settings);
  write_file(root / "b/мир.json", R"({"name": "Zeta", "style": {"look": "l", "palette": "p", "camera": "c"}})");
  // The c, d and e entries are skipped: c is not JSON, d has no name, and e starts with a byte
  // order mark. The f folder has no settings, and plain-file is no folder.
  write_file(root / "c/мир.json", "{not json");
  write_file(root / "d/мир.json", R"({"about": "no name"})");
  write_file(root / "e/мир.json", "\xEF\xBB\xBF{\"name\": \"bom\"}");
  write_file(root / "f/лор.md", "no settings");
  write_file(root / "plain-file", ok_settings);
  // Byte order puts ASCII "Zeta" (0x5A) before "Альфа", which begins with a 0xD0 byte.
  EXPECT_EQ(World::list(root), (std::vector<std::string>{"Zeta", "Альфа"}));
}

TEST(World, CastReadsCardsByTheNameInsideAndSortsThem) {
  TempDir dir;
  write_file(dir / "w/мир.json", ok_settings);
  auto w = World::find(dir.path(), "w");
  EXPECT_TRUE(w.cast().empty());

  const fs::path heroes = dir / "w/персонажи";
  // Unknown fields such as "extra" are ignored.
  write_file(heroes / "1.json", R"({"name": "Борис", "appearance": "tall", "wardrobe": "coat", "extra": [1]})");
  write_file(heroes / "2.json", R"({"name": "Анна", "appearance": "short", "wardrobe": "dress"})");
  // Only a lower-case ".json" extension counts, so 3.JSON and 4.txt are skipped. 5.json lacks a
  // wardrobe, and 6.json and the picture are not cards.
  write_file(heroes / "3.JSON", R"({"name": "Caps", "appearance": "a", "wardrobe": "w"})");
  write_file(heroes / "4.txt", R"({"name": "Text", "appearance": "a", "wardrobe": "w"})");
  write_file(heroes / "5.json", R"({"name": "No wardrobe", "appearance": "a"})");
  write_file(heroes / "6.json", "not a card");
  write_file(heroes / "Анна.jpg", "\xFF\xD8");
  // Sorted by the name inside each card, not by the file name.
  EXPECT_EQ(w.cast(), (std::vector<Character>{{"Анна", "short", "dress"}, {"Борис", "tall", "coat"}}));
}

TEST(World, StyleCountsOnlyWhenItDiffersFromTheBuiltInOne) {
  TempDir dir;
  const auto style_of = [&](const std::string& settings) {
    write_file(dir / "w/мир.json", settings);
    return World::find(dir.path(), "w").style();
  };
  // Without a "style" key the settings take the defaults, which `style()` reports as four empty
  // texts.
  EXPECT_EQ(style_of(R"({"name": "w"})"), Style{});
  // The built-in style written out in full still equals the defaults, so it too reads as no style.
  EXPECT_EQ(style_of(R"({"name": "w", "style": {"look": "clean commercial cinematography, natural motion",
      "palette": "soft daylight, warm highlights, muted shadows", "camera": "35mm lens, shallow depth of field, steady camera",
      "avoid": "text overlays, watermarks, distorted hands, extra fingers, warped faces"}})"),
            Style{});
  EXPECT_EQ(style_of(R"({"name": "w", "style": {"look": "noir", "palette": "", "camera": ""}})"),
            (Style{"noir", "", "", ""}));
  EXPECT_FALSE(Style{}.задан());
  // U+3000, the ideographic space, counts as blank, so the blank test covers Unicode white space
  // as well as ASCII.
  EXPECT_FALSE((Style{" ", "\t", "\n", "\u3000"}.задан()));
  EXPECT_TRUE((Style{"", "", "", "hands"}.задан()));

  // A style object that lacks a required text breaks the settings.
  write_file(dir / "w/мир.json", R"({"name": "w", "style": {}})");
  try {
    World::find(dir.path(), "w");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("настройка мира не читается: missing field `look`"));
  }
}

TEST(World, LoreAndEventsReadWhatTheyCan) {
  TempDir dir;
  write_file(dir / "w/мир.json", ok_settings);
  auto w = World::find(dir.path(), "w");
  EXPECT_EQ(w.lore(), "");
  EXPECT_TRUE(w.events().empty());

  write_file(dir / "w/лор.md", "first\n\n\nsecond\n");
  EXPECT_EQ(w.lore(), "first\n\n\nsecond\n");
  // Of these six lines, only t1, t3 and t4 read. The "\r" before a line feed is dropped, the empty
  // line, the line without "what" and the line with trailing text are skipped, and the last line
  // reads although no line feed ends it.
  write_file(dir / "w/события.jsonl",
             "{\"at\":1,\"title\":\"t1\",\"what\":\"w1\",\"who\":[\"Анна\"]}\r\n"
             "\n"
             "{\"at\":2,\"title\":\"no what\"}\n"
             "{\"at\":3,\"title\":\"t3\",\"what\":\"w3\",\"extra\":{}}\n"
             "{\"at\":0,\"title\":\"t0\",\"what\":\"w0\"} trailing\n"
             "{\"at\":4,\"title\":\"t4\",\"what\":\"w4\"}");
  EXPECT_EQ(w.events(), (std::vector<Event>{{1, "t1", "w1", {"Анна"}}, {3, "t3", "w3", {}}, {4, "t4", "w4", {}}}));

  // Lore that is not UTF-8 reads as "", as if it were missing.
  write_file(dir / "w/лор.md", "not \xFF utf-8");
  EXPECT_EQ(w.lore(), "");
}

// Settings files, as `open` writes them.
std::string settings_file(const std::string& name, const Style& style = {}, const std::string& about = "") {
  // Builds the settings text that `open` would write; the default Style{} is four empty texts.
  return settings_text({name, about, style});
}

TEST(World, OpenCreatesAWorldOnceAndThenReadsIt) {
  TempDir dir;
  const fs::path root = dir / "миры";

  // The surrounding spaces and the slash vanish from the slug "Ночь-день", but the stored name
  // keeps them.
  auto w = World::open(root, " Ночь/день ");
  EXPECT_EQ(w.dir, root / "Ночь-день");
  EXPECT_TRUE(fs::is_directory(w.dir / "персонажи"));
  EXPECT_EQ(w.settings, (Settings{" Ночь/день ", "", Style{}}));
  // Pretty JSON with every key and no final line feed, the same bytes that settings_text gives.
  EXPECT_EQ(testsupport::read_file(w.dir / "мир.json"),
            "{\n"
            "  \"name\": \" Ночь/день \",\n"
            "  \"about\": \"\",\n"
            "  \"style\": {\n"
            "    \"look\": \"\",\n"
            "    \"palette\": \"\",\n"
            "    \"camera\": \"\",\n"
            "    \"avoid\": \"\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(World::find(root, " Ночь/день ").settings, w.settings);

  // Another name of the same slug is the same world, under its first name.
  auto again = World::open(root, "Ночь-день");
  EXPECT_EQ(again.dir, w.dir);
  EXPECT_EQ(again.settings.name, " Ночь/день ");
  EXPECT_EQ(World::list(root), std::vector<std::string>{" Ночь/день "});
}

TEST(World, OpenKeepsASettingsFileThatDoesNotRead) {
  TempDir dir;
  const fs::path root = dir / "миры";
  // One text is cut off mid-value and one holds a byte that is not UTF-8. Both must be refused as
  // Broken, not overwritten.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"name\": ", "настройка мира не читается: EOF while parsing a value at line 1 column 9"},
      {"{\"name\": \"\xFF\"}", "настройка мира не читается: в файле не UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    write_file(root / "w/мир.json", text);
    try {
      World::open(root, "w");
      ADD_FAILURE() << "opened " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Broken);
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(testsupport::read_file(root / "w/мир.json"), text);
    // Only мир.json remains, so `open` added neither персонажи/ nor a temporary file.
    EXPECT_EQ(common::files::entries(root / "w").size(), 1u) << "open made something beside the broken file";
  }
}

TEST(World, HeroCardsAreFoundByNameWithAsciiCaseOnlyAndReplacedWhole) {
  TempDir dir;
  auto w = World::open(dir.path(), "w");
  w.add_character({"Anna", "tall", "coat"});
  w.add_character({"Анна", "short", "dress"});
  // ASCII case is ignored, so "anna" and "ANNA" find "Anna".
  EXPECT_EQ(w.character("anna"), (Character{"Anna", "tall", "coat"}));
  EXPECT_EQ(w.character("ANNA"), (Character{"Anna", "tall", "coat"}));
  // Cyrillic case is not folded, so "анна" misses "Анна". Nothing is trimmed either, so " Anna"
  // misses too.
  EXPECT_EQ(w.character("анна"), std::nullopt);
  EXPECT_EQ(w.character(" Anna"), std::nullopt);
  EXPECT_EQ(w.character("Анна"), (Character{"Анна", "short", "dress"}));

  // A card of the same slug replaces the file; the name inside is the new one.
  w.add_character({"Anna:", "", "red coat"});
  // "Anna:" and "Anna?" share the slug "Anna-", so the second card replaces the first file, and
  // only "Anna?" remains in the cast.
  w.add_character({"Anna?", "", "blue coat"});
  EXPECT_EQ(w.cast(),
            (std::vector<Character>{{"Anna", "tall", "coat"}, {"Anna?", "", "blue coat"}, {"Анна", "short", "dress"}}));
  EXPECT_EQ(testsupport::read_file(w.dir / "персонажи/Anna-.json"),
            "{\n  \"name\": \"Anna?\",\n  \"appearance\": \"\",\n  \"wardrobe\": \"blue coat\"\n}");

  // A card on a hand-made world without a hero folder makes the folder.
  write_file(dir / "hand/мир.json", ok_settings);
  // This world was written by hand without персонажи/, and `add_character` creates the folder.
  World::find(dir.path(), "hand").add_character({"Б/В", "a", "b"});
  EXPECT_TRUE(fs::is_regular_file(dir / "hand/персонажи/Б-В.json"));
}

TEST(World, SetStyleMergesTrimmedFieldsAndKeepsTheRest) {
  TempDir dir;
  write_file(dir / "w/мир.json", settings_file("w", {"noir", "grey", "50mm", "hats"}, "о море"));
  auto w = World::find(dir.path(), "w");
  w.set_style({"  neon  ", " \t ", "", "\u3000rain\n"});
  const Settings want{"w", "о море", {"neon", "grey", "50mm", "rain"}};
  EXPECT_EQ(w.settings, want);
  EXPECT_EQ(World::find(dir.path(), "w").settings, want);
  EXPECT_EQ(testsupport::read_file(w.dir / "мир.json"), settings_text(want));

  // A change stored by someone else since this value was read is kept.
  World::find(dir.path(), "w").set_style({"", "", "85mm", ""});
  w.set_style({"", "", "", "crowds"});
  EXPECT_EQ(World::find(dir.path(), "w").style(), (Style{"neon", "grey", "85mm", "crowds"}));

  // A world that is gone is not made again; this value still holds the change.
  fs::remove_all(w.dir);
  try {
    // The folder is gone, so the write fails with Io and does not recreate the folder, yet
    // w.settings already holds "fog".
    w.set_style({"", "", "", "fog"});
    ADD_FAILURE() << "stored a style in a world that is gone";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
  }
  EXPECT_EQ(w.settings.style, (Style{"neon", "grey", "85mm", "fog"}));
  EXPECT_FALSE(fs::exists(w.dir));

  // The built-in style, stored, reads as none; one field given makes it a style.
  write_file(dir / "d/мир.json", R"({"name": "d"})");
  auto d = World::find(dir.path(), "d");
  // Stored settings without a style stand for the defaults. Setting avoid merges into them, so
  // `style()` then returns the whole merged style rather than empty texts.
  d.set_style({"", "", "", "hands"});
  Style merged = Style::defaults();
  merged.avoid = "hands";
  EXPECT_EQ(World::find(dir.path(), "d").style(), merged);
}

TEST(World, LoreEntriesAreSeparatedByTwoEmptyLines) {
  TempDir dir;
  auto w = World::open(dir.path(), "w");
  w.add_lore("first");
  // The entry is trimmed to "second". Joined after "first\n" by two line feeds, this gives
  // "first\n\n\nsecond\n".
  w.add_lore("\n  second \t\n");
  EXPECT_EQ(w.lore(), "first\n\n\nsecond\n");

  // Lore in another encoding is kept and nothing is added to it.
  write_file(w.dir / "лор.md", "old \xFF lore");
  // Lore that is not UTF-8 cannot be read before appending, so add_lore throws Io and leaves the
  // file untouched.
  try {
    w.add_lore("third");
    FAIL() << "added to lore that does not read";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    EXPECT_THAT(e.what(), StartsWith("файловая система: "));
  }
  EXPECT_EQ(testsupport::read_file(w.dir / "лор.md"), "old \xFF lore");
}

TEST(World, PictureReferencesPreferTheProvidersLink) {
  TempDir dir;
  auto w = World::open(dir.path(), "w");
  const auto [image, link] = w.portrait("Анна");
  EXPECT_EQ(image, w.dir / "персонажи/Анна.jpg");
  EXPECT_EQ(link, w.dir / "персонажи/Анна.ссылка");
  // The slash in the hero name becomes "-" in the file names.
  const auto [sheet, sheet_link] = w.sheet("Б/В");
  EXPECT_EQ(sheet, w.dir / "персонажи/Б-В.лист.jpg");
  EXPECT_EQ(sheet_link, w.dir / "персонажи/Б-В.лист.ссылка");

  struct Case {
    const char* what;
    std::optional<std::string> image, link;
    std::optional<std::string> want;
  };
  // Each case writes the same files for both portrait and sheet. A link counts only beside a
  // picture that exists, a blank link falls back to the data URI, and an empty picture gives
  // nothing.
  const Case cases[] = {
      {"link and image", "\xFF\xD8jpeg", "  https://fal.example/a.jpg \n", "https://fal.example/a.jpg"},
      {"link alone", std::nullopt, "https://fal.example/a.jpg", std::nullopt},
      {"image alone", "\xFF\xD8jpeg", std::nullopt, "data:image/jpeg;base64,/9hqcGVn"},
      {"blank link", "\xFF\xD8jpeg", " \n", "data:image/jpeg;base64,/9hqcGVn"},
      {"empty image", "", std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& [kind, pictures] :
         {std::pair{"portrait", w.portrait("Анна")}, std::pair{"sheet", w.sheet("Анна")}}) {
      fs::remove(pictures.image);
      fs::remove(pictures.link);
      if (c.image) write_file(pictures.image, *c.image);
      if (c.link) write_file(pictures.link, *c.link);
    }
    EXPECT_EQ(w.portrait_url("Анна"), c.want) << c.what;
    EXPECT_EQ(w.sheet_url("Анна"), c.want) << c.what;
  }

  // The extension is compared without regard to case. "png" with no dot has no extension, so it
  // gives image/jpeg. In "a.лист.png" only the last extension counts.
  const std::pair<const char*, const char*> mimes[] = {
      {"a.webp", "image/webp"}, {"a.PNG", "image/png"},  {"a.Webp", "image/webp"}, {"a.jpg", "image/jpeg"},
      {"a", "image/jpeg"},      {"a.gif", "image/jpeg"}, {"png", "image/jpeg"},    {"a.лист.png", "image/png"},
  };
  for (const auto& [path, want] : mimes) EXPECT_EQ(World::mime_of(path), want) << path;
}

TEST(World, SettingAsideMovesThePicturesAndNeverReplacesAnything) {
  TempDir dir;
  common::ManualClock clock;
  // The set-aside folder is named by the clock's whole seconds since the epoch, computed here the
  // same way.
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  auto w = World::open(dir.path(), "w");
  w.add_character({"Анна", "a", "w"});
  const fs::path heroes = w.dir / "персонажи";

  // Nothing to set aside: nothing happens, no folder is made.
  w.в_старое("Анна", clock);
  EXPECT_FALSE(fs::exists(heroes / "старое"));

  write_file(heroes / "Анна.jpg", "first picture");
  write_file(heroes / "Анна.ссылка", "first link");
  w.в_старое("Анна", clock);
  EXPECT_EQ(testsupport::read_file(heroes / "старое" / now / "Анна.jpg"), "first picture");
  EXPECT_EQ(testsupport::read_file(heroes / "старое" / now / "Анна.ссылка"), "first link");
  // Only the picture and its link moved; the card stays where it was.
  EXPECT_EQ(common::files::entries(heroes / "старое" / now).size(), 2u);
  EXPECT_FALSE(fs::exists(heroes / "Анна.jpg"));
  EXPECT_TRUE(fs::exists(heroes / "Анна.json"));  // the card stays

  // Twice in the same second: the second set-aside gets a folder of its own.
  write_file(heroes / "Анна.jpg", "second picture");
  write_file(heroes / "Анна.лист.jpg", "second sheet");
  write_file(heroes / "Анна.лист.ссылка", "second sheet link");
  // The manual clock has not advanced, so the folder for this second already exists and "-2" is
  // taken instead.
  w.в_старое("Анна", clock);
  const fs::path second = heroes / "старое" / (now + "-2");
  EXPECT_EQ(testsupport::read_file(second / "Анна.jpg"), "second picture");
  EXPECT_EQ(testsupport::read_file(second / "Анна.лист.jpg"), "second sheet");
  EXPECT_EQ(testsupport::read_file(second / "Анна.лист.ссылка"), "second sheet link");
  EXPECT_EQ(testsupport::read_file(heroes / "старое" / now / "Анна.jpg"), "first picture");
  // The first folder is untouched, and exactly two folders exist.
  EXPECT_EQ(common::files::entries(heroes / "старое").size(), 2u);
}

TEST(World, RememberAppendsOneCompactLine) {
  TempDir dir;
  auto w = World::open(dir.path(), "w");
  w.remember({5, "Первый", "встретились", {"Анна", "Борис"}});
  EXPECT_EQ(testsupport::read_file(w.dir / "события.jsonl"),
            "{\"at\":5,\"title\":\"Первый\",\"what\":\"встретились\",\"who\":[\"Анна\",\"Борис\"]}\n");
  // A negative time is accepted and read back.
  w.remember({-1, "t", "w", {}});
  EXPECT_EQ(w.events(), (std::vector<Event>{{5, "Первый", "встретились", {"Анна", "Борис"}}, {-1, "t", "w", {}}}));

  // A world whose folder is gone is not made again by an event.
  fs::remove_all(w.dir);
  try {
    w.remember({6, "t", "w", {}});
    FAIL() << "remembered into a world that is gone";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
  }
  // Appending never creates the world folder, so the event is refused with Io.
  EXPECT_FALSE(fs::exists(w.dir));
}

TEST(World, WrittenFilesAndFoldersFollowTheUmask) {
  // Set before TempDir and the world are made, so every folder and file created here follows it:
  // 0777 & ~022 gives 0755, and 0666 & ~022 gives 0644.
  const mode_t old_umask = ::umask(022);
  TempDir dir;
  common::ManualClock clock;
  auto w = World::open(dir / "миры", "w");
  w.add_lore("lore");
  w.add_character({"Анна", "a", "w"});
  w.remember({1, "t", "w", {}});
  write_file(w.dir / "персонажи/Анна.jpg", "p");
  w.в_старое("Анна", clock);
  for (const fs::path& folder : {dir / "миры", w.dir, w.dir / "персонажи", w.dir / "персонажи/старое",
                                 common::files::entries(w.dir / "персонажи/старое").at(0)})
    EXPECT_EQ(testsupport::mode_of(folder), 0755u) << folder;
  for (const fs::path& file :
       {w.dir / "мир.json", w.dir / "лор.md", w.dir / "персонажи/Анна.json", w.dir / "события.jsonl"})
    EXPECT_EQ(testsupport::mode_of(file), 0644u) << file;

  // A file someone made private stays private when it is rewritten.
  fs::permissions(w.dir / "мир.json", fs::perms::owner_read | fs::perms::owner_write);
  // The atomic replacement of мир.json keeps the file's existing 0600 mode instead of taking the
  // umask default.
  w.set_style({"noir", "", "", ""});
  EXPECT_EQ(testsupport::mode_of(w.dir / "мир.json"), 0600u);
  ::umask(old_umask);
}

// Runs `body` in `n` child processes at once; true when all of them exit 0.
bool in_processes(int n, const std::function<void(int)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    // Each child runs `body` and leaves with `_exit`, so it never returns into the test runner's
    // loop. An exception gives exit status 1.
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      try {
        body(i);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    // `ok` is placed last, so `waitpid` is still called for every child after an earlier one has
    // failed.
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

TEST(World, WritersInTwoProcessesLoseNoLoreEntry) {
  TempDir dir;
  const fs::path root = dir / "миры";
  World::open(root, "w");
  // Each of the two processes appends 50 entries. Without the folder lock, two concurrent
  // read-then-rewrite steps could drop each other's entries.
  ASSERT_TRUE(in_processes(2, [&](int p) {
    auto w = World::find(root, "w");
    for (int i = 0; i < 50; ++i) w.add_lore(fmt::format("p{} entry {}", p, i));
  }));
  const std::string lore = World::find(root, "w").lore();
  std::set<std::string> entries;
  for (std::size_t at = 0; at < lore.size();) {
    auto end = lore.find('\n', at);
    // Skips the empty lines between entries, so only entry texts are collected.
    if (end > at) entries.insert(lore.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(entries.size(), 100u);
  // Each of the 100 entries ends in a line feed, and the 99 gaps between them add two more each:
  // 100 + 198 = 298.
  EXPECT_EQ(std::count(lore.begin(), lore.end(), '\n'), 100 + 2 * 99);
}

TEST(World, AStyleWriteCutShortLeavesTheOldSettings) {
  TempDir dir;
  auto w = World::open(dir.path(), "w");
  w.set_style({"noir", "grey", "", ""});
  const std::string before = testsupport::read_file(w.dir / "мир.json");
  // The child may write no file larger than the old settings: the new ones
  // are cut off half-way.
  ASSERT_TRUE(in_processes(1, [&](int) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is the old file's size, so the new settings, with 4096 bytes of look, cannot be
    // written in full.
    const rlimit limit{before.size(), before.size()};
    // Exit codes other than 0 make in_processes fail: 2 when the limit cannot be set, 3 when
    // set_style did not throw Io.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    try {
      auto again = w;
      again.set_style({std::string(4096, 'x'), "", "", ""});
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Io) ::_exit(0);
    }
    ::_exit(3);
  }));
  // The cut-off write left the old settings in place, readable as before.
  EXPECT_EQ(testsupport::read_file(w.dir / "мир.json"), before);
  EXPECT_EQ(World::find(dir.path(), "w").style(), (Style{"noir", "grey", "", ""}));
  // Nothing of the cut write is left beside it.
  std::set<std::string> names;
  for (const auto& e : common::files::entries(w.dir)) names.insert(e.filename().string());
  // Only мир.json and персонажи/ remain, so no temporary file from the failed write was left
  // behind.
  EXPECT_EQ(names, (std::set<std::string>{"мир.json", "персонажи"}));
}

}  // namespace scenario_world_test
