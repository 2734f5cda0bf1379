/*
 * Table-driven tests of complaints, refusals, cast, on_screen and заполнители. Scenarios come from
 * of(), whose shots pass every check. Each case changes only what it tests, so the expected list
 * names exactly the checks that case trips, in the order the code emits them. Message texts that
 * carry numbers are kept as format strings and filled in through fmt::runtime, since they are not
 * compile-time literals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zizada_vazuvora/scenario/script.hpp"

namespace scenario_checks_test {

using namespace zizada_vazuvora::script;
using testing::ElementsAre;
using testing::IsEmpty;

// A shot that passes every check: English, four words, three seconds.
Shot fine(std::vector<std::string> who = {}, Beat beat = Beat::build) {
  Shot s;
  s.beat = beat;
  s.action = "she opens the door";
  s.who = std::move(who);
  return s;
}

// A scenario of `count` fine shots, the first a hook.
Script of(std::size_t count) {
  Script s;
  s.title = "t";
  // Only shot 0 is a hook, so a "no hook" case needs to change only that shot.
  for (std::size_t i = 0; i < count; ++i) s.shots.push_back(fine({}, i == 0 ? Beat::hook : Beat::build));
  return s;
}

Character hero(std::string name) { return {std::move(name), "tall", "coat"}; }

// These must match the wording in refusals() word for word; a change there must be made here too.
const std::string kFewShots =
    "кадров всего {} — это открытка, а не ролик: истории нужны хотя бы начало, поворот и развязка";
const std::string kNotInWorld =
    "героя «{}» нет в мире: заведи карточку (virezov world character) и позови съёмку снова. Убирать героя из "
    "кадра, если он нужен по сюжету, нельзя — это будет другой ролик";
const std::string kLength =
    "кадр {}: {} с — кадр идёт от трёх до десяти секунд: короче видеомодель не снимает, а один план дольше десяти "
    "зритель доматывает";
const std::string kPlaceholder =
    "{}: «{}» — это заполнитель из образца, а не сценарий. Образец показывает поля, а не содержание: напиши своё";

TEST(ScenarioChecks, Complaints) {
  struct Case {
    std::string name;
    std::function<void(Script&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"fine", [](Script&) {}, {}},
      {"no shots",
       [](Script& s) { s.shots.clear(); },
       {"в сценарии нет кадров", "нет кадра-зацепки: первые секунды не удержат"}},
      {"no shots, an ad",
       [](Script& s) {
         s.shots.clear();
         s.ad = Ad{"p", "c", "go", Placement::end};
       },
       {"в сценарии нет кадров", "нет кадра-зацепки: первые секунды не удержат",
        "реклама заявлена, но рекламного кадра нет"}},
      {"the hook last", [](Script& s) { std::swap(s.shots.front().beat, s.shots.back().beat); }, {}},
      {"no hook",
       [](Script& s) { s.shots.front().beat = Beat::payoff; },
       {"нет кадра-зацепки: первые секунды не удержат"}},
      {"an ad shot",
       [](Script& s) {
         s.ad = Ad{"p", "c", "go", Placement::woven};
         // Shot 2 becomes the ad shot; the check only looks for an ad beat anywhere among the
         // shots.
         s.shots[1].beat = Beat::ad;
       },
       {}},
      {"an ad without its shot",
       [](Script& s) {
         s.ad = Ad{"p", "c", "go", Placement::woven};
       },
       {"реклама заявлена, но рекламного кадра нет"}},
      {"short actions",
       [](Script& s) {
         // Three words count as too short, since words() <= 3 is flagged, while the four words of
         // fine() pass.
         s.shots[0].action = "she opens it";
         s.shots[1].action = "";
         s.shots[2].action = "\u2003she\u00A0opens\u3000it ";  // Unicode spaces part words too
       },
       {"кадр 1: описание слишком куцее, модель дорисует что угодно",
        "кадр 2: описание слишком куцее, модель дорисует что угодно",
        "кадр 3: описание слишком куцее, модель дорисует что угодно"}},
      {"durations",
       [](Script& s) {
         s.shots[0].seconds = 0;
         // 12 s is the upper edge that complaints() still accepts, but refusals() would not.
         s.shots[1].seconds = 12;
         s.shots[2].seconds = 13;
       },
       {"кадр 1: длительность 0 с — вне разумного", "кадр 3: длительность 13 с — вне разумного"}},
  };
  // Each case starts from a fresh of(3), so no change carries over to the next case.
  for (const auto& c : cases) {
    Script s = of(3);
    c.change(s);
    EXPECT_EQ(s.complaints(), c.want) << c.name;
  }
}

TEST(ScenarioChecks, RefusalsOfLengthAndLanguage) {
  // Builds one fine shot per listed length, so the shot count follows the list size.
  auto seconds = [](std::vector<std::uint32_t> each) {
    Script s = of(each.size());
    for (std::size_t i = 0; i < each.size(); ++i) s.shots[i].seconds = each[i];
    return s;
  };
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> want;
  } cases[] = {
      {"no shots", of(0), {"в сценарии нет ни одного кадра", fmt::format(fmt::runtime(kFewShots), 0)}},
      {"one shot", of(1), {fmt::format(fmt::runtime(kFewShots), 1)}},
      {"two shots", of(2), {}},
      {"fifteen shots", of(15), {}},
      {"sixteen shots",
       of(16),
       {"кадров 16 — вертикальный ролик держит до 15: больше — это уже серия, снимай её несколькими роликами"}},
      {"90 s", seconds({10, 10, 10, 10, 10, 10, 10, 10, 10}), {}},
      {"91 s",
       seconds({10, 10, 10, 10, 10, 10, 10, 7, 7, 7}),
       {"ролик на 91 с — вертикальный ролик держит до 90 с: сократи план"}},
      {"3 and 10 s", seconds({3, 10}), {}},
      {"0, 2, 11, 12, 13 s",
       seconds({0, 2, 11, 12, 13}),
       {fmt::format(fmt::runtime(kLength), 1, 0), fmt::format(fmt::runtime(kLength), 2, 2),
        fmt::format(fmt::runtime(kLength), 3, 11), fmt::format(fmt::runtime(kLength), 4, 12),
        fmt::format(fmt::runtime(kLength), 5, 13)}},
  };
  // An empty card list skips the world check, so only count, length and language messages can
  // appear.
  for (const auto& c : cases) EXPECT_EQ(c.script.refusals({}), c.want) << c.name;

  Script russian = of(2);
  // Every text field of shot 1 is Russian, but only the six fields that refusals() checks are
  // expected among the messages.
  russian.shots[0] = Shot{
      Beat::hook, "она открывает дверь", "наезд", "крупно", "тёплый", "Титр", 3, "то же", {}, "Конец", "вверх"};
  russian.shots[1].action = "she opens the door of the \u0456";  // і is Cyrillic but not Russian
  // Russian caption and continuity on shot 2 add nothing, since those fields are not checked.
  russian.shots[1].caption = "Дверь";
  russian.shots[1].continuity = "та же дверь";
  // The style order is look, palette, camera, avoid. A lone Ё or ё is enough to flag palette and
  // camera, and the Russian avoid is not checked.
  russian.style = {"ночной город", "Ёлка", "ё", "без текста"};
  // Messages follow code order: the flagged fields of shot 1 first, then the style.
  EXPECT_THAT(russian.refusals({}), ElementsAre("кадр 1: действие по-русски — модель кадра понимает английский",
                                                "кадр 1: камера по-русски — модель кадра понимает английский",
                                                "кадр 1: крупность по-русски — модель кадра понимает английский",
                                                "кадр 1: свет по-русски — модель кадра понимает английский",
                                                "кадр 1: взгляд по-русски — модель кадра понимает английский",
                                                "кадр 1: конец по-русски — модель кадра понимает английский",
                                                "стиль, вид: по-русски — модель кадра понимает английский",
                                                "стиль, палитра: по-русски — модель кадра понимает английский",
                                                "стиль, оптика: по-русски — модель кадра понимает английский"));
}

TEST(ScenarioChecks, HeroesAgainstTheShotsAndTheWorld) {
  struct Case {
    std::string name;
    std::optional<Character> character;
    std::vector<Character> characters;
    std::vector<std::vector<std::string>> who;  // per shot
    std::vector<Character> cards;
    std::vector<std::string> want;
  } cases[] = {
      {"no world", hero("Ann"), {}, {{}, {}}, {}, {}},
      {"Anna is anna", hero(" anna "), {}, {{}, {"ANNA "}}, {hero("Anna")}, {}},
      {"Ann is not Anna", hero("Ann"), {}, {{}, {}}, {hero("Anna")}, {fmt::format(fmt::runtime(kNotInWorld), "Ann")}},
      {"no heroes in a world",
       std::nullopt,
       {},
       {{}, {}},
       {hero("Anna")},
       {"в сценарии нет героев, хотя в мире они есть"}},
      {"no case folding beyond ASCII",
       hero("Анна"),
       {},
       {{}, {}},
       {hero("анна")},
       {fmt::format(fmt::runtime(kNotInWorld), "Анна")}},
      {"two heroes, nobody named",
       hero("Anna"),
       {hero("Bob")},
       {{}, {"Bob"}},
       {},
       {"кадр 1: героев несколько, а кто в кадре — не сказано"}},
      {"a stranger", hero("Anna"), {}, {{"Bob"}, {}}, {}, {"кадр 1: «Bob» не из этого ролика"}},
      {"strangers without a cast",
       std::nullopt,
       {},
       {{"Bob", " Bob"}, {}},
       {},
       {"кадр 1: «Bob» не из этого ролика", "кадр 1: « Bob» не из этого ролика"}},
      {"names differing in case: two members, one hero",
       std::nullopt,
       {hero("Anna"), hero("anna")},
       {{"ANNA"}, {"anna"}},
       {hero("aNNa")},
       {}},
  };
  for (const auto& c : cases) {
    Script s = of(2);
    s.character = c.character;
    s.characters = c.characters;
    // `who` sets the names of each of the two shots; cards stand for the heroes the world already
    // has.
    for (std::size_t i = 0; i < c.who.size(); ++i) s.shots[i].who = c.who[i];
    EXPECT_EQ(s.refusals(c.cards), c.want) << c.name;
  }
}

TEST(ScenarioChecks, CastAndWhoIsOnScreen) {
  Script s = of(4);
  s.character = hero("Anna");
  // The repeated Anna and Bob are byte-equal and are dropped from the cast, while "anna" differs
  // in case and stays.
  s.characters = {hero("Bob"), hero("Anna"), hero("anna"), hero("Bob")};
  auto names = [](const std::vector<const Character*>& heroes) {
    std::vector<std::string> out;
    for (const Character* h : heroes) out.push_back(h->name);
    return out;
  };
  EXPECT_THAT(names(s.cast()), ElementsAre("Anna", "Bob", "anna"));
  EXPECT_EQ(s.cast()[0], &*s.character);  // references into the scenario itself
  EXPECT_EQ(s.cast()[2], &s.characters[2]);

  // " ANNA" and "anna" both resolve to the main Anna rather than the "anna" entry, and "Carl"
  // matches no hero, so it is dropped.
  s.shots[0].who = {" ANNA", "Carl", "bob", "anna"};
  EXPECT_THAT(names(s.on_screen(0)), ElementsAre("Anna", "Bob", "Anna"));  // the first same hero, every time
  EXPECT_THAT(s.on_screen(1), IsEmpty());                                  // nobody named among several
  EXPECT_THAT(s.on_screen(4), IsEmpty());                                  // no such shot

  Script one = of(2);
  one.characters = {hero("Anna")};
  one.shots[1].who = {"Bob"};
  EXPECT_THAT(names(one.on_screen(0)), ElementsAre("Anna"));  // the only hero, unnamed
  EXPECT_THAT(one.on_screen(1), IsEmpty());
  // With no cards and a single hero, the only refusal is the unknown name in shot 2; shot 1's
  // empty `who` means that hero.
  EXPECT_THAT(one.refusals({}), ElementsAre("кадр 2: «Bob» не из этого ролика"));
}

TEST(ScenarioChecks, PlaceholdersOfTheSample) {
  Script s = of(2);
  // The spaces and newline are trimmed before comparing, and the message shows the trimmed title.
  s.title = "  Название ролика\n";
  s.characters = {hero("Имя героя")};
  // Camera is not among the fields compared with the sample, so this line adds no message,
  // whatever the sample's camera holds.
  s.shots[0].camera = "slow push in";
  // This caption is reported as кадр 2, following the scenario's own numbering.
  s.shots[1].caption = "Второй титр";
  EXPECT_THAT(s.refusals({}), ElementsAre(fmt::format(fmt::runtime(kPlaceholder), "название", "Название ролика"),
                                          fmt::format(fmt::runtime(kPlaceholder), "герой, имя", "Имя героя"),
                                          fmt::format(fmt::runtime(kPlaceholder), "кадр 2, титр", "Второй титр")));
  // The fine() shots and the title "t" share no field with the sample.
  EXPECT_THAT(заполнители(of(2)), IsEmpty());

  // Every shot is held against every shot of the sample, the sample's shots
  // in their order: the first sample shot's continuity comes before the
  // second's end.
  Script copied = of(3);
  // The leading space is trimmed, so this still matches the sample's end, and the trimmed text is
  // reported.
  copied.shots[2].end = " what the second fragment ends on";
  copied.shots[2].continuity = "what matches the neighbouring shot";
  EXPECT_THAT(
      заполнители(copied),
      ElementsAre(std::pair<std::string, std::string>{"кадр 3, continuity", "what matches the neighbouring shot"},
                  std::pair<std::string, std::string>{"кадр 3, конец", "what the second fragment ends on"}));
}

}  // namespace scenario_checks_test
