#include "zizada_vazuvora/scenario/world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace {

using namespace zizada_vazuvora::world;
using zizada_vazuvora::script::Character;
using zizada_vazuvora::script::Style;
using testsupport::TempDir;
using testsupport::write_file;
using testing::HasSubstr;
using testing::StartsWith;

const char* const ok_settings = R"({"name": "Альфа", "about": "о море"})";

TEST(World, Slug) {
  const std::string seventy(70, 'x');
  const std::string cyrillic70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "ж";
    return s;
  }();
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
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(slug(name), want) << name;
}

TEST(World, FindOpensOnlyAWorldThatIsThere) {
  TempDir dir;
  const fs::path root = dir / "миры";

  try {
    World::find(root, "Ночь/день");
    FAIL() << "found a world that is not there";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Missing);
    EXPECT_STREQ(e.what(), "мира «Ночь/день» нет");  // the name as asked, not its slug
  }
  EXPECT_FALSE(fs::exists(root));

  write_file(root / "Ночь-день/мир.json", R"({"name": "Первое имя"})");
  auto w = World::find(root, "Ночь/день");
  EXPECT_EQ(w.dir, root / "Ночь-день");
  EXPECT_EQ(w.settings.name, "Первое имя");  // the stored name, whatever was asked
  EXPECT_EQ(w.settings.about, "");
  EXPECT_EQ(w.settings.style, Style::defaults());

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
  EXPECT_THROW(World::find(root, "В"), Error);
}

TEST(World, ListGivesStoredNamesInByteOrderAndSkipsWhatDoesNotRead) {
  TempDir dir;
  const fs::path root = dir / "миры";
  EXPECT_TRUE(World::list(root).empty());

  write_file(root / "a/мир.json", ok_settings);
  write_file(root / "b/мир.json", R"({"name": "Zeta", "style": {"look": "l", "palette": "p", "camera": "c"}})");
  write_file(root / "c/мир.json", "{not json");
  write_file(root / "d/мир.json", R"({"about": "no name"})");
  write_file(root / "e/мир.json", "\xEF\xBB\xBF{\"name\": \"bom\"}");
  write_file(root / "f/лор.md", "no settings");
  write_file(root / "plain-file", ok_settings);
  EXPECT_EQ(World::list(root), (std::vector<std::string>{"Zeta", "Альфа"}));
}

TEST(World, CastReadsCardsByTheNameInsideAndSortsThem) {
  TempDir dir;
  write_file(dir / "w/мир.json", ok_settings);
  auto w = World::find(dir.path(), "w");
  EXPECT_TRUE(w.cast().empty());

  const fs::path heroes = dir / "w/персонажи";
  write_file(heroes / "1.json", R"({"name": "Борис", "appearance": "tall", "wardrobe": "coat", "extra": [1]})");
  write_file(heroes / "2.json", R"({"name": "Анна", "appearance": "short", "wardrobe": "dress"})");
  write_file(heroes / "3.JSON", R"({"name": "Caps", "appearance": "a", "wardrobe": "w"})");
  write_file(heroes / "4.txt", R"({"name": "Text", "appearance": "a", "wardrobe": "w"})");
  write_file(heroes / "5.json", R"({"name": "No wardrobe", "appearance": "a"})");
  write_file(heroes / "6.json", "not a card");
  write_file(heroes / "Анна.jpg", "\xFF\xD8");
  EXPECT_EQ(w.cast(), (std::vector<Character>{{"Анна", "short", "dress"}, {"Борис", "tall", "coat"}}));
}

TEST(World, StyleCountsOnlyWhenItDiffersFromTheBuiltInOne) {
  TempDir dir;
  const auto style_of = [&](const std::string& settings) {
    write_file(dir / "w/мир.json", settings);
    return World::find(dir.path(), "w").style();
  };
  EXPECT_EQ(style_of(R"({"name": "w"})"), Style{});
  EXPECT_EQ(style_of(R"({"name": "w", "style": {"look": "clean commercial cinematography, natural motion",
      "palette": "soft daylight, warm highlights, muted shadows", "camera": "35mm lens, shallow depth of field, steady camera",
      "avoid": "text overlays, watermarks, distorted hands, extra fingers, warped faces"}})"),
            Style{});
  EXPECT_EQ(style_of(R"({"name": "w", "style": {"look": "noir", "palette": "", "camera": ""}})"),
            (Style{"noir", "", "", ""}));
  EXPECT_FALSE(Style{}.задан());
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
  write_file(dir / "w/события.jsonl",
             "{\"at\":1,\"title\":\"t1\",\"what\":\"w1\",\"who\":[\"Анна\"]}\r\n"
             "\n"
             "{\"at\":2,\"title\":\"no what\"}\n"
             "{\"at\":3,\"title\":\"t3\",\"what\":\"w3\",\"extra\":{}}\n"
             "{\"at\":0,\"title\":\"t0\",\"what\":\"w0\"} trailing\n"
             "{\"at\":4,\"title\":\"t4\",\"what\":\"w4\"}");
  EXPECT_EQ(w.events(), (std::vector<Event>{{1, "t1", "w1", {"Анна"}}, {3, "t3", "w3", {}}, {4, "t4", "w4", {}}}));

  write_file(dir / "w/лор.md", "not \xFF utf-8");
  EXPECT_EQ(w.lore(), "");
}

}  // namespace
