// Shoots found in the shoots' folder, one found by its id, its status line,
// and the picture size of an aspect.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"

namespace shoot_listing_test {

using namespace zizada_vazuvora::shoot;
using testsupport::write_file;
namespace fs = std::filesystem;

// A minimal record: the id, a title built from it and the start time, every other field left at
// its default.
Ход shoot(const std::string& id, std::int64_t started) {
  Ход h;
  h.id = id;
  h.название = "ролик " + id;
  h.начато = started;
  return h;
}

// Each test gets a fresh temporary folder; `root` is not created until the first `add`.
class Listing : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path root = dir / "video";

  // Creates the shoot's folder first, then writes its `ход.json` into it.
  void add(const std::string& folder, const Ход& h) {
    fs::create_directories(root / folder);
    h.записать(root / folder);
  }
  // The folders in the order the listing itself gives them.
  std::vector<std::string> listed_order() {
    std::vector<std::string> out;
    for (const auto& e : common::files::entries(root)) out.push_back(e.filename().string());
    return out;
  }
};

TEST_F(Listing, NewestFirstSkippingWhatDoesNotRead) {
  // Checked before `root` exists: a folder that is not there lists as empty and finds nothing.
  EXPECT_TRUE(ходы(root).empty());
  EXPECT_EQ(найти(root, "00000001"), std::nullopt);

  add("старый", shoot("00000001", 100));
  add("новый", shoot("00000002", 300));
  add("тот же миг 1", shoot("00000003", 200));
  add("тот же миг 2", shoot("00000004", 200));
  // Three entries that must be left out: a folder without a record, a record holding only an id,
  // and a plain file.
  fs::create_directories(root / "пустой");
  fs::create_directories(root / "битый");
  write_file(root / "битый" / "ход.json", R"({"id": "00000005"})");
  write_file(root / "файл", "x");

  std::vector<std::string> got;
  for (const auto& [folder, h] : ходы(root)) {
    EXPECT_EQ(folder.parent_path(), root);
    got.push_back(folder.filename().string());
  }
  // Equal starts stay in the listing's own order.
  std::vector<std::string> same;
  // The order of the two equal starts is taken from the listing itself, not assumed alphabetical,
  // since only stability is promised.
  for (const auto& name : listed_order())
    if (name.rfind("тот же миг", 0) == 0) same.push_back(name);
  ASSERT_EQ(same.size(), 2u);
  // Start 300 first, the two at 200 in listing order, then 100; the unreadable entries are absent.
  EXPECT_EQ(got, (std::vector<std::string>{"новый", same[0], same[1], "старый"}));
}

TEST_F(Listing, FindMatchesTheIdExactly) {
  add("а", shoot("5f3a01bc", 100));
  add("б", shoot("5f3a01bc", 200));  // the same id again: the newer is found
  // The leading space is part of this id, so it differs from "0a1b2c3d".
  add("в", shoot(" 0a1b2c3d", 50));
  add("г", shoot("0a1b2c3d", 10));
  struct Case {
    std::string id;
    std::optional<std::string> folder;
  };
  // Exact matches succeed; a leading space, another letter case, a prefix one character short, or
  // a blank id all find nothing.
  const std::vector<Case> cases = {
      {"5f3a01bc", "б"},          {"0a1b2c3d", "г"},  {" 0a1b2c3d", "в"},     {" 5f3a01bc", std::nullopt},
      {"5F3A01BC", std::nullopt}, {"", std::nullopt}, {"  \t", std::nullopt}, {"5f3a01b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.id + "]");
    auto found = найти(root, c.id);
    if (!c.folder) EXPECT_EQ(found, std::nullopt);
    else EXPECT_EQ(found, root / *c.folder);
  }
  // A shoot whose id is blank is never found by it.
  add("д", shoot("   ", 500));
  EXPECT_EQ(найти(root, "   "), std::nullopt);
}

TEST(Summary, ModeStageAndSuffix) {
  struct Case {
    std::optional<Режим> mode;
    Этап stage;
    std::uint64_t shot;
    std::vector<bool> accepted;
    bool waiting;
    std::string line;
  };
  // Each stage appears at least once, and acceptance twice so the empty list is covered; finished
  // and cancelled rows have `ждём` set to show that it is ignored there.
  const std::vector<Case> cases = {
      {Режим::Вручную, Этап::Опоры, 2, {}, true, "«Кот» [5f3a01bc] вручную: опора кадра 3 — ждёт ответа человека"},
      {std::nullopt, Этап::Сюжет, 0, {}, false, "«Кот» [5f3a01bc] режим не выбран: сюжет у человека — в работе"},
      {Режим::Сам, Этап::Оживление, 0, {}, false, "«Кот» [5f3a01bc] сам: оживление — в работе"},
      {Режим::Вручную,
       Этап::Приёмка,
       0,
       {true, false, true},
       true,
       "«Кот» [5f3a01bc] вручную: приёмка: принято 2 из 3 — ждёт ответа человека"},
      {Режим::Вручную, Этап::Приёмка, 0, {}, false, "«Кот» [5f3a01bc] вручную: приёмка: принято 0 из 0 — в работе"},
      {Режим::Сам, Этап::Монтаж, 0, {}, false, "«Кот» [5f3a01bc] сам: монтаж — в работе"},
      {Режим::Сам, Этап::Готово, 0, {}, true, "«Кот» [5f3a01bc] сам: готов"},
      {std::nullopt, Этап::Отменён, 0, {}, true, "«Кот» [5f3a01bc] режим не выбран: отменён"},
  };
  for (const auto& c : cases) {
    Ход h;
    h.id = "5f3a01bc";
    h.название = "Кот";
    h.режим = c.mode;
    h.этап = c.stage;
    h.кадр = c.shot;
    h.принято = c.accepted;
    h.ждём = c.waiting;
    EXPECT_EQ(сводка(h), c.line);
  }
}

TEST(OwnScenario, TakesTheWorldsHeroesThenItsStyle) {
  namespace script = zizada_vazuvora::script;
  script::Script s;
  s.title = "Кот";
  s.character = script::Character{"Anna", "a girl", "a coat"};
  s.shots.push_back(script::Shot{.action = "Anna waves", .who = {"anna"}});
  // Without a world the result equals the scenario unchanged.
  EXPECT_EQ(своими(s, nullptr), s);

  testsupport::TempDir dir;
  auto w = zizada_vazuvora::world::World::open(dir / "миры", "Дача");
  w.add_character({"ANNA", "red hair, freckles", "green dress"});
  w.set_style({"noir", "", "", ""});
  const script::Script own = своими(s, &w);
  ASSERT_TRUE(own.character);
  // The world's card replaces the scenario's hero, the "ANNA" casing included.
  EXPECT_EQ(*own.character, (script::Character{"ANNA", "red hair, freckles", "green dress"}));
  EXPECT_EQ(own.style.look, "noir");
  // The world's style sets only `look`; its empty fields leave the scenario's palette as it was,
  // and the shots are untouched.
  EXPECT_EQ(own.style.palette, s.style.palette);
  EXPECT_EQ(own.shots, s.shots);
}

TEST(PictureSize, ByAspect) {
  struct Case {
    std::string aspect;
    int width, height;
  };
  // Surrounding whitespace is trimmed, so " \t16:9\n " matches 16:9, but inner spaces are not, so
  // "16 : 9" falls back to upright.
  const std::vector<Case> cases = {
      {"1:1", 2048, 2048}, {"16:9", 2560, 1440},  {" \t16:9\n ", 2560, 1440}, {"9:16", 1440, 2560},
      {"", 1440, 2560},    {"16:10", 1440, 2560}, {"16 : 9", 1440, 2560},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.aspect + "]");
    EXPECT_EQ(размер(c.aspect), (common::json::Json{{"width", c.width}, {"height", c.height}}));
  }
}

}  // namespace shoot_listing_test
