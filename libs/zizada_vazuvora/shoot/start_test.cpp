// A shoot started, picked up and set aside; the check against a world; the
// ceilings of a run; a reel's event in its world's log.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/start.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace shoot_start_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::shoot;
using testsupport::write_file;
using video::Error;
namespace fs = std::filesystem;

// Every shot gets the same camera, size and light, so two scenarios built here differ only in
// action, seconds and cast, and a one-letter change to an action is enough to make another
// scenario.
script::Shot shot(std::string action, std::uint32_t seconds, std::vector<std::string> who = {}) {
  script::Shot s;
  s.action = std::move(action);
  s.camera = "slow push-in";
  s.shot_size = "medium";
  s.light = "window light";
  s.seconds = seconds;
  s.who = std::move(who);
  return s;
}

// With the default title the shoot lands in root/"Утро на крыше", since `начать` names the folder
// after the slug of the merged title. Tests that pass another title get a folder of their own.
script::Script scenario(std::string title = "Утро на крыше") {
  script::Script s;
  s.title = std::move(title);
  s.logline = "Кот встречает рассвет";
  s.style = {"warm film", "amber", "35mm handheld", "neon"};
  s.shots = {shot("a cat climbs onto the roof", 4), shot("the cat watches the sun rise", 5)};
  return s;
}

// Sorted so that comparisons with the expected lists do not depend on the order in which the
// directory yields its entries.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::path& e : common::files::entries(dir)) out.push_back(e.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh temporary root and a manual clock. Time moves only through `advance`, so
// the seconds that name set-aside folders and stamp `начато` are predictable.
class Start : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path root = dir / "video";
  common::ManualClock clock;

  // The clock's current seconds as text: the name `отложить` asks `claim_dir` for first.
  std::string seconds() const { return std::to_string(сейчас(clock)); }
};

// The first start writes a fresh state at `Сюжет` with no mode and one `выбрано` slot per shot
// (two shots give size 2). A second start with the identical scenario keeps id, question, picks
// and start time, and clears only `ждём`.
TEST_F(Start, TheSameScenarioIsPickedUpWhereItStands) {
  const fs::path folder = начать(scenario(), nullptr, root, std::nullopt, clock);
  EXPECT_EQ(folder, root / "Утро на крыше");
  Ход first = Ход::прочитать(folder);
  EXPECT_EQ(first.этап, Этап::Сюжет);
  EXPECT_EQ(first.режим, std::nullopt);
  EXPECT_EQ(first.начато, static_cast<std::int64_t>(сейчас(clock)));
  EXPECT_EQ(first.выбрано.size(), 2u);
  EXPECT_EQ(common::files::read(folder / "сценарий.json"), script::pretty(scenario()));

  // The shoot went on: a question is out, an anchor chosen.
  first.вопрос = 4;
  // Set so that the pickup can be seen clearing it.
  first.ждём = true;
  first.выбрано[0] = Картинка{folder / "опоры" / "01-1.jpg", "https://fal.media/a.jpg"};
  first.записать(folder);
  write_file(folder / "опоры" / "01-1.jpg", "jpeg");
  // Moving the clock shows that a pickup does not rewrite `начато`.
  clock.advance(std::chrono::seconds(5));

  EXPECT_EQ(начать(scenario(), nullptr, root, std::nullopt, clock), folder);
  Ход again = Ход::прочитать(folder);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.вопрос, 4u);
  EXPECT_FALSE(again.ждём);
  EXPECT_EQ(again.выбрано, first.выбрано);
  EXPECT_EQ(again.начато, first.начато);
  EXPECT_FALSE(fs::exists(folder / "старое"));
  EXPECT_TRUE(fs::exists(folder / "опоры" / "01-1.jpg"));
}

// The stored mode and stage are forced into ход.json, then the same scenario starts again with
// `given`. Only `Сам` given at `Сюжет` moves the stage on, to `Опоры`. A `nullopt` given leaves
// the stored mode, because `начать` changes the mode only when one is given and it differs.
TEST_F(Start, AModeGivenAgainReplacesTheStoredOne) {
  struct Case {
    const char* what;
    std::optional<Режим> stored;
    Этап stage;
    std::optional<Режим> given;
    std::optional<Режим> want_mode;
    Этап want_stage;
  };
  const std::vector<Case> cases = {
      {"on its own at the plot card", std::nullopt, Этап::Сюжет, Режим::Сам, Режим::Сам, Этап::Опоры},
      {"no mode keeps the chosen one", Режим::Вручную, Этап::Опоры, std::nullopt, Режим::Вручную, Этап::Опоры},
      {"on its own later keeps the stage", Режим::Вручную, Этап::Приёмка, Режим::Сам, Режим::Сам, Этап::Приёмка},
      {"by hand at the plot card", std::nullopt, Этап::Сюжет, Режим::Вручную, Режим::Вручную, Этап::Сюжет},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's description is its title, so each case has its own folder and never picks up the
    // previous case's shoot.
    const fs::path folder = начать(scenario(c.what), nullptr, root, std::nullopt, clock);
    Ход h = Ход::прочитать(folder);
    h.режим = c.stored;
    h.этап = c.stage;
    h.записать(folder);
    начать(scenario(c.what), nullptr, root, c.given, clock);
    h = Ход::прочитать(folder);
    EXPECT_EQ(h.режим, c.want_mode);
    EXPECT_EQ(h.этап, c.want_stage);
  }
}

// A changed scenario moves the shoot's own files (`layout::kСвоё`) that exist into
// старое/{seconds} and starts a new id. With `Сам` given the new state begins at `Опоры`.
TEST_F(Start, AnotherScenarioOrAFinishedShootIsSetAside) {
  const fs::path folder = начать(scenario(), nullptr, root, Режим::Вручную, clock);
  const Ход old = [&] {
    Ход h = Ход::прочитать(folder);
    h.вопрос = 7;
    h.записать(folder);
    return h;
  }();
  write_file(folder / "опоры" / "01-1.jpg", "jpeg");
  write_file(folder / "съёмка.log", "log");
  write_file(folder / "голос" / "01.mp3", "mp3");
  clock.advance(std::chrono::seconds(3));

  script::Script changed = scenario();
  // One extra letter is enough: `тот_же` compares the whole pretty-printed text byte for byte.
  changed.shots[1].action += "s";
  EXPECT_EQ(начать(changed, nullptr, root, Режим::Сам, clock), folder);
  // The clock moved 3 s before this start, so the set-aside folder carries the seconds of the
  // moment `отложить` ran.
  const fs::path aside = folder / "старое" / seconds();
  EXPECT_EQ(names(aside), (std::vector<std::string>{"опоры", "сценарий.json", "ход.json"}));
  EXPECT_EQ(Ход::прочитать(aside), old);
  Ход fresh = Ход::прочитать(folder);
  EXPECT_NE(fresh.id, old.id);
  EXPECT_EQ(fresh.вопрос, 0u);
  EXPECT_EQ(fresh.этап, Этап::Опоры);
  EXPECT_EQ(fresh.режим, Режим::Сам);
  EXPECT_EQ(common::files::read(folder / "сценарий.json"), script::pretty(changed));
  // What is not the shoot's own stays.
  EXPECT_TRUE(fs::exists(folder / "съёмка.log"));
  EXPECT_TRUE(fs::exists(folder / "голос" / "01.mp3"));

  // The same scenario once finished starts afresh too, the reel set aside.
  fresh.этап = Этап::Готово;
  fresh.записать(folder);
  write_file(folder / "ролик.mp4", "reel");
  clock.advance(std::chrono::seconds(3));
  начать(changed, nullptr, root, Режим::Сам, clock);
  EXPECT_EQ(names(folder / "старое" / seconds()), (std::vector<std::string>{"ролик.mp4", "сценарий.json", "ход.json"}));
  EXPECT_EQ(Ход::прочитать(folder).этап, Этап::Опоры);
  EXPECT_FALSE(fs::exists(folder / "ролик.mp4"));
}

// Three different scenarios start within a few milliseconds of one second. The first finds nothing
// to set aside. The second moves the first shoot to {seconds}. The third finds that name taken, so
// `claim_dir` gives it {seconds}-2.
TEST_F(Start, StartsWithinOneSecondEachGetTheirOwnSetAsideFolder) {
  std::vector<std::string> ids;
  for (const char* logline : {"один", "два", "три"}) {
    script::Script s = scenario();
    s.logline = logline;
    const fs::path folder = начать(s, nullptr, root, std::nullopt, clock);
    ids.push_back(Ход::прочитать(folder).id);
    clock.advance(std::chrono::milliseconds(1));
  }
  const fs::path old = root / "Утро на крыше" / "старое";
  EXPECT_EQ(names(old), (std::vector<std::string>{seconds(), seconds() + "-2"}));
  EXPECT_EQ(Ход::прочитать(old / seconds()).id, ids[0]);
  EXPECT_EQ(Ход::прочитать(old / (seconds() + "-2")).id, ids[1]);
  EXPECT_EQ(Ход::прочитать(root / "Утро на крыше").id, ids[2]);
}

// The test holds the runner lock itself. `начать` must throw Busy without waiting (no sleep
// recorded on the clock), leaving ход.json byte-identical and creating no старое.
TEST_F(Start, ARunnerAtWorkMakesTheStartBusyAtOnce) {
  const fs::path folder = начать(scenario(), nullptr, root, std::nullopt, clock);
  const std::string before = common::files::read(folder / "ход.json");
  {
    const auto runner = video::занять(folder);
    script::Script changed = scenario();
    // The expectations need the trailing space to keep the same folder while changing the pretty
    // text. The start would therefore set the old shoot aside if the lock let it through.
    changed.title += " ";  // the same folder, another scenario
    try {
      начать(changed, nullptr, root, std::nullopt, clock);
      ADD_FAILURE() << "a held runner lock must refuse the start";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Busy);
    }
  }
  EXPECT_EQ(clock.slept(), common::Clock::Duration::zero());
  EXPECT_EQ(common::files::read(folder / "ход.json"), before);
  EXPECT_FALSE(fs::exists(folder / "старое"));
}

// A world named "Крыши" under the temporary dir. `portrait` writes the image and link files at the
// paths the world gives for a hero, which `check` then needs for that hero.
class WorldStart : public Start {
 protected:
  world::World w = world::World::open(dir / "миры", "Крыши");

  void portrait(const std::string& hero) {
    const world::Pictures p = w.portrait(hero);
    write_file(p.image, "jpeg");
    write_file(p.link, "https://fal.media/" + hero + ".jpg");
  }
  // Every hero is added to the scenario's characters and to every shot's `who`.
  script::Script with(std::vector<std::string> heroes) {
    script::Script s = scenario();
    for (const auto& name : heroes) s.characters.push_back({name, "", ""});
    for (auto& sh : s.shots) sh.who = heroes;
    return s;
  }
};

// Three heroes exist and only Анна has a portrait. Without portraits, Вера and Борис give one line
// each, in cast order, joined by a newline after the Unfit prefix. Гоша is absent from the world,
// so `video::приёмка` refuses him before portraits are looked at. On every failure `check` runs
// before the folder is made, so root must not exist.
TEST_F(WorldStart, EveryHeroNeedsAnApprovedPortraitBeforeAnythingIsMade) {
  w.add_character({"Анна", "tall", "coat"});
  w.add_character({"Борис", "short", "hat"});
  w.add_character({"Вера", "young", "dress"});
  portrait("Анна");
  const auto line = [](const std::string& hero) {
    return "— у героя «" + hero +
           "» нет портрета в мире: позови virezov world portrait — человек выберет портрет и утвердит лист героя "
           "кнопками, и снимать его можно после этого. Без утверждённого лица каждый кадр рисовал бы героя заново";
  };
  struct Case {
    const char* what;
    std::vector<std::string> heroes;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"every face approved", {"Анна"}, std::nullopt},
      {"two without", {"Вера", "Анна", "Борис"}, "сценарий не годится: " + line("Вера") + "\n" + line("Борис")},
      {"a stranger is refused first", {"Анна", "Гоша"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what a passing case made, so the following case's check that root is absent means
    // something.
    fs::remove_all(root);
    const script::Script s = with(c.heroes);
    try {
      check(s, &w);
      начать(s, &w, root, std::nullopt, clock);
      EXPECT_FALSE(c.fault) << "passed";
      EXPECT_EQ(Ход::прочитать(root / "Утро на крыше").мир, "Крыши");
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Unfit);
      const std::string want = c.fault.value_or("героя «Гоша» нет в мире");
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
      if (c.fault) {
        EXPECT_EQ(e.what(), want);
      }
      EXPECT_FALSE(fs::exists(root));
    }
  }
  // Without a world nobody needs a portrait.
  EXPECT_NO_THROW(check(with({"Вера", "Борис"}), nullptr));
}

// Worked from `потолки`: 66 = 3·20 + 6 and 7.0 = 2·3.25 + 0.5, so the first estimate is 20 calls
// and $3.25. `nullopt` counts one variant like `Сам`, since only `Вручную` passes true to
// `оценка`. In the last case 18 = 3·4 + 6.
TEST(Ceilings, ThreeTimesTheCallsAndTwiceTheDollarsOfTheEstimate) {
  struct Case {
    const char* what;
    std::size_t shots;
    std::uint32_t seconds;
    std::optional<Режим> mode;
    std::string model;
    unsigned variants;
    std::uint64_t calls;
    double dollars;
  };
  const std::string kling = video::Models{}.image_to_video;
  const std::vector<Case> cases = {
      {"5 by hand", 5, 5, Режим::Вручную, kling, 3, 66, 7.0},
      {"3 on their own with veo", 3, 4, Режим::Сам, "fal-ai/veo3.1/fast/image-to-video", 3, 24, 3.08},
      {"not chosen counts one", 3, 4, std::nullopt, "fal-ai/veo3.1/image-to-video", 3, 24, 3.08},
      {"no variants counts one", 2, 3, Режим::Вручную, "x/seedance/fast", 0, 18, 2 * (0.06 + 6 * 0.2419) + 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script::Script s;
    for (std::size_t i = 0; i < c.shots; ++i) s.shots.push_back(shot("x", c.seconds));
    video::Models models;
    models.image_to_video = c.model;
    models.variants = c.variants;
    const Потолки got = потолки(s, models, c.mode);
    EXPECT_EQ(got.вызовов, c.calls);
    EXPECT_NEAR(got.долларов, c.dollars, 1e-9);
  }
}

// A non-blank logline is kept untrimmed. A blank one (judged by `unicode::blank`) gives the first
// shot's action, or an empty string with no shots. `at` is the clock's seconds and `who` the
// cast's names.
TEST_F(WorldStart, AReelIsRememberedInItsWorld) {
  struct Case {
    const char* what;
    std::string logline;
    std::vector<script::Shot> shots;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the logline untrimmed", " Кот и рассвет ", {shot("first", 3)}, " Кот и рассвет "},
      {"a blank logline gives the first action", " \t", {shot("first", 3), shot("second", 3)}, "first"},
      {"nothing at all", "  ", {}, ""},
  };
  for (const Case& c : cases) {
    script::Script s = with({"Анна", "Борис"});
    s.logline = c.logline;
    s.shots = c.shots;
    запомнить(w, s, clock);
  }
  const auto events = w.events();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(events[i].what, cases[i].want);
    EXPECT_EQ(events[i].title, "Утро на крыше");
    EXPECT_EQ(events[i].at, static_cast<std::int64_t>(сейчас(clock)));
    EXPECT_EQ(events[i].who, (std::vector<std::string>{"Анна", "Борис"}));
  }
  // A log that cannot be written does not fail the reel.
  fs::remove(w.dir / "события.jsonl");
  fs::create_directories(w.dir / "события.jsonl");
  EXPECT_NO_THROW(запомнить(w, scenario(), clock));
}

}  // namespace shoot_start_test
