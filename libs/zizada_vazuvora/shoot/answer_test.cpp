// Button presses and corrections applied to saved shoots: the text shown, the
// agent's text, the runner's folder, and whether `ход.json` changed.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/merge.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace shoot_answer_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::shoot;
using testsupport::write_file;
using video::Error;
namespace fs = std::filesystem;

// Reply to a press whose question number is older than the shoot's, whose choice does not fit the
// stage, or whose variant number is past 64 bits; rows expecting it leave ход.json untouched.
const std::string kStale = "Эта кнопка уже не действует: съёмка ушла дальше";
// Reply when the shoot is not waiting (ждём false); the rows expect a runner to be started for it,
// since none may be holding the shoot.
const std::string kWorking = "Идёт работа над прошлым шагом — пришлю, как будет готово";
const std::string kNoVariant = "Такого варианта нет";
const std::string kNoShot = "Такого кадра нет";

// Pictures are compared by equality, so picture(n) built twice stands for the same variant; row
// "first of the last batch" relies on this.
Картинка picture(int n) { return {"/v/опоры/01-" + std::to_string(n) + ".jpg", "https://x/" + std::to_string(n)}; }

// A manual shoot of three shots waiting on question 4 at `stage`.
Ход waiting(Этап stage) {
  Ход h;
  h.id = "5f3a01bc";
  h.название = "Кот";
  h.режим = Режим::Вручную;
  h.этап = stage;
  // Buttons carry this number as their third field: "reel:5f3a01bc:4:m" answers it,
  // "reel:5f3a01bc:3:m" is stale.
  h.вопрос = 4;
  h.ждём = true;
  h.пачка = 3;
  // Rows and accepting() index the per-shot lists (дубли, принято, варианты, выбрано) at indices 0
  // to 2 from here on, so three shots must be usable after this call.
  h.выровнять(3);
  return h;
}

// Three clips out for acceptance; `accepted` lists the shots (from 1) already taken.
Ход accepting(std::vector<int> accepted, std::vector<int> without_clip = {}) {
  Ход h = waiting(Этап::Приёмка);
  for (int i = 0; i < 3; ++i) h.дубли[i] = fs::path("/v/дубли/0" + std::to_string(i + 1) + ".mp4");
  // Shot numbers count from 1, as on the buttons: accepting({1, 2}) marks принято[0] and
  // принято[1].
  for (int n : accepted) h.принято[n - 1] = true;
  // A shot without a take makes "re" and "ok" presses on it answer kNoShot.
  for (int n : without_clip) h.дубли[n - 1] = std::nullopt;
  return h;
}

// Each test gets a fresh temporary root with the shoot folder "Кот" under it; the manual clock
// lets the lock wait be measured through clock.slept().
class Answers : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path root = dir / "video";
  fs::path folder = root / "Кот";
  common::ManualClock clock;

  // Pass with_script false to leave the shoot without a scenario, as ScenarioThatDoesNotRead does.
  void store(const Ход& h, bool with_script = true) {
    fs::create_directories(folder);
    if (with_script) {
      script::Script s;
      s.title = "Кот";
      s.shots.resize(3);
      write_file(folder / "сценарий.json", script::pretty(s));
    }
    h.записать(folder);
    // A waiting shoot's question went out whole, unless a test says otherwise.
    if (h.ждём) отметить_вопрос(folder, h.id, h.вопрос);
  }
  // Compared as raw text, so any rewrite of the state counts as a change, even one with equal
  // content.
  std::string stored() { return common::files::read(folder / "ход.json"); }
};

// One press on a stored shoot: data is the raw button text, show the expected reply, runner
// whether the reply names the folder to run, changed whether ход.json must differ afterwards,
// check a look at the state read back.
struct Row {
  std::string name;
  Ход before;
  std::string data;
  std::string show;
  bool runner = false;
  bool changed = false;
  std::optional<std::string> agent = std::nullopt;
  std::function<void(const Ход&)> check = nullptr;
};

TEST_F(Answers, PressesOnSavedShoots) {
  // With no mode chosen, an "m" press sets Вручную (m_taken); plot_auto shows an already chosen
  // mode surviving the same press.
  Ход plot = waiting(Этап::Сюжет);
  plot.режим = std::nullopt;
  Ход plot_auto = plot;
  plot_auto.режим = Режим::Сам;
  // A shoot not waiting on any question: a press on it gets kWorking and starts a runner.
  Ход idle = plot;
  idle.ждём = false;
  Ход done = waiting(Этап::Готово);
  Ход cancelled = waiting(Этап::Отменён);

  // Two batches of three variants of the first shot, the second one shown.
  Ход anchors = waiting(Этап::Опоры);
  // Six variants are two batches of three, and only the last batch counts: choice 1 picks
  // picture(4), while 4 and 0 fall outside 1 to 3 and get kNoVariant.
  for (int n = 1; n <= 6; ++n) anchors.варианты[0].push_back(picture(n));
  Ход last_anchor = waiting(Этап::Опоры);
  // Third shot (кадр counts from 0, the reply from 1) with two variants: choice 2 picks
  // picture(2), and being the last shot, the reply says all anchors are picked.
  last_anchor.кадр = 2;
  last_anchor.варианты[2] = {picture(1), picture(2)};

  // Shared by the "m" rows: the shoot moves to anchors in manual mode and stops waiting.
  const auto m_taken = [](const Ход& h) {
    EXPECT_EQ(h.этап, Этап::Опоры);
    EXPECT_EQ(h.режим, Режим::Вручную);
    EXPECT_FALSE(h.ждём);
  };
  // The first three rows show what the parser tolerates: a "callback_data:" prefix, surrounding
  // spaces, a doubled "reel:", a "+" before the question and a space before the choice.
  const std::vector<Row> rows = {
      {"callback data", plot, "  callback_data: reel:5f3a01bc:4:m ",
       "Снимаю по шагам. Пришлю варианты опоры первого кадра", true, true, std::nullopt, m_taken},
      {"plain data", plot, "reel:5f3a01bc:4:m", "Снимаю по шагам. Пришлю варианты опоры первого кадра", true, true,
       std::nullopt, m_taken},
      {"plus sign, spaced choice", plot, "reel:reel:5f3a01bc:+4: m ",
       "Снимаю по шагам. Пришлю варианты опоры первого кадра", true, true, std::nullopt, m_taken},
      {"chosen mode kept", plot_auto, "reel:5f3a01bc:4:m", "Снимаю по шагам. Пришлю варианты опоры первого кадра", true,
       true, std::nullopt, [](const Ход& h) { EXPECT_EQ(h.режим, Режим::Сам); }},
      {"unknown id", plot, "reel:0badf00d:4:m", "Эта кнопка от съёмки, которой больше нет"},
      {"finished", done, "reel:5f3a01bc:4:x", "Эта съёмка уже закончена"},
      {"cancelled", cancelled, "reel:5f3a01bc:4:m", "Эта съёмка уже закончена"},
      {"at work, its runner gone", idle, "reel:5f3a01bc:4:m", kWorking, true},
      {"stale question", plot, "reel:5f3a01bc:3:m", kStale},
      {"plot a", plot, "reel:5f3a01bc:4:a", "Снимаю сам, без остановок. Пришлю готовый ролик", true, true, std::nullopt,
       [](const Ход& h) {
         EXPECT_EQ(h.этап, Этап::Опоры);
         EXPECT_EQ(h.режим, Режим::Сам);
         EXPECT_FALSE(h.ждём);
       }},
      {"plot f", plot, "reel:5f3a01bc:4:f", "Напишите, что поменять в сюжете", false, false,
       "Хочу поправить сюжет ролика «Кот». Спроси меня одной строкой, что поменять, перепиши сценарий и позови "
       "съёмку заново с тем же названием."},
      {"plot x", plot, "reel:5f3a01bc:4:x", "Съёмка отменена. Всё оплаченное лежит на месте", false, true, std::nullopt,
       [](const Ход& h) {
         EXPECT_EQ(h.этап, Этап::Отменён);
         EXPECT_FALSE(h.ждём);
       }},
      {"plot choice of two letters", plot, "reel:5f3a01bc:4:aa", kStale},
      {"anchor r", anchors, "reel:5f3a01bc:4:r", "Рисую ещё варианты кадра 1", true, true, std::nullopt,
       [](const Ход& h) {
         // "r" asks for more variants of the current shot and frees the runner to draw them.
         EXPECT_TRUE(h.ещё);
         EXPECT_FALSE(h.ждём);
       }},
      {"anchor f", anchors, "reel:5f3a01bc:4:f", "Напишите, что поправить в этом кадре", false, false,
       "Хочу поправить опорный кадр 1 ролика «Кот». Спроси меня одной строкой, что поменять, переведи поправку на "
       "английский и позови: ~/.ambrel/bin/virezov reel-fix 5f3a01bc \"<поправка по-английски>\""},
      {"first of the last batch", anchors, "reel:5f3a01bc:4:1", "Кадр 1: вариант 1. Рисую следующий", true, true,
       std::nullopt,
       [](const Ход& h) {
         EXPECT_EQ(h.выбрано[0], picture(4));
         EXPECT_EQ(h.кадр, 1u);
         EXPECT_FALSE(h.ждём);
       }},
      {"past the batch", anchors, "reel:5f3a01bc:4:4", kNoVariant},
      {"variant zero", anchors, "reel:5f3a01bc:4:0", kNoVariant},
      {"variant beyond 64 bits", anchors, "reel:5f3a01bc:4:18446744073709551616", kStale},
      {"last anchor", last_anchor, "reel:5f3a01bc:4:2", "Кадр 3: вариант 2. Все опоры выбраны", true, true,
       std::nullopt, [](const Ход& h) { EXPECT_EQ(h.выбрано[2], picture(2)); }},
      {"animate", waiting(Этап::Оживление), "reel:5f3a01bc:4:g", "Оживляю. Пришлю каждый кадр на приёмку", true, true,
       std::nullopt, [](const Ход& h) { EXPECT_TRUE(h.оживить); }},
      {"one of three accepted", accepting({}), "reel:5f3a01bc:4:ok2", "Кадр 2 принят. Ждут решения: 1, 3", false, true,
       std::nullopt,
       [](const Ход& h) {
         // A pass with shots still undecided keeps waiting, so no runner is started and only the
         // record changes.
         EXPECT_EQ(h.принято, (std::vector<bool>{false, true, false}));
         EXPECT_TRUE(h.ждём);
       }},
      {"older button of the pass", accepting({2}), "reel:5f3a01bc:2:ok1", "Кадр 1 принят. Ждут решения: 3", false,
       true},
      {"last accepted", accepting({1, 2}), "reel:5f3a01bc:4:ok3", "Все кадры приняты — монтирую и озвучиваю", true,
       true, std::nullopt,
       [](const Ход& h) {
         // The stage stays Приёмка after the last acceptance; only ждём drops, so the runner moves
         // on to montage.
         EXPECT_EQ(h.этап, Этап::Приёмка);
         EXPECT_FALSE(h.ждём);
       }},
      {"retake", accepting({}), "reel:5f3a01bc:4:re2", "Переснимаю кадр 2", true, true, std::nullopt,
       [](const Ход& h) {
         // A retake sends the shoot back to animation, dropping only take 2 (index 1) and keeping
         // the others.
         EXPECT_EQ(h.этап, Этап::Оживление);
         EXPECT_FALSE(h.дубли[1]);
         EXPECT_TRUE(h.дубли[0]);
         EXPECT_TRUE(h.оживить);
         EXPECT_FALSE(h.ждём);
       }},
      {"retake without a clip", accepting({}, {2}), "reel:5f3a01bc:4:re2", kNoShot},
      {"shot past the scenario", accepting({}), "reel:5f3a01bc:4:ok4", kNoShot},
      {"choice holding colons", accepting({}), "reel:5f3a01bc:4:re2:1", kNoShot},
      {"acceptance done",
       [] {
         Ход h = accepting({1, 2, 3});
         h.ждём = false;
         return h;
       }(),
       "reel:5f3a01bc:4:ok1", kWorking, true},
      {"montage ignores g", waiting(Этап::Монтаж), "reel:5f3a01bc:4:g", kStale},
      {"montage x", waiting(Этап::Монтаж), "reel:5f3a01bc:4:x", "Съёмка отменена. Всё оплаченное лежит на месте", false,
       true, std::nullopt, [](const Ход& h) { EXPECT_EQ(h.этап, Этап::Отменён); }},
  };
  // Rows share the fixture, so each one starts by wiping the root and storing its own shoot.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    store(row.before);
    const std::string before = stored();
    const Ответ got = ответ(root, row.data, clock);
    EXPECT_EQ(got.show, row.show);
    EXPECT_EQ(got.agent, row.agent);
    // dir names the folder only when a runner is expected; otherwise it stays empty.
    EXPECT_EQ(got.dir, row.runner ? std::optional<fs::path>(folder) : std::nullopt);
    EXPECT_EQ(stored() != before, row.changed);
    // Checks read the state back from disk, so they see what was saved, not what ответ held in
    // memory.
    if (row.check) row.check(Ход::прочитать(folder));
    // ход.json.часть is the name used while ход.json is replaced; no press may leave it behind.
    EXPECT_FALSE(fs::exists(folder / "ход.json.часть"));
  }
}

// A press recorded on a question that did not go out whole (its runner was
// stopped while sending it) starts a runner, which asks the rest again; once
// the question is marked as gone out, only the presses with work to do do.
TEST_F(Answers, APressOnAQuestionNotGoneOutWholeStartsTheRunner) {
  const fs::path marker = folder / layout::kВопросУшёл;
  struct Case {
    const char* what;
    Ход before;
    std::string data;
    std::optional<std::string> marker;
    bool runner;
  };
  // The marker holds "{id}:{вопрос}", and only an exact match for this shoot's id and question 4
  // counts as gone out; a stale "g" press at acceptance starts nothing even with no marker.
  const std::vector<Case> cases = {
      {"accepted, no marker", accepting({}), "reel:5f3a01bc:4:ok2", std::nullopt, true},
      {"accepted, the question before marked", accepting({}), "reel:5f3a01bc:4:ok2", "5f3a01bc:3", true},
      {"accepted, another shoot's marker", accepting({}), "reel:5f3a01bc:4:ok2", "0badf00d:4", true},
      {"accepted, marked", accepting({}), "reel:5f3a01bc:4:ok2", "5f3a01bc:4", false},
      {"a correction asked, no marker", waiting(Этап::Опоры), "reel:5f3a01bc:4:f", std::nullopt, true},
      {"a stale press, no marker", accepting({}), "reel:5f3a01bc:4:g", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    store(c.before);
    // store() marked the question as gone out; it is removed so each case sets its own marker or
    // none.
    fs::remove(marker);
    if (c.marker) write_file(marker, *c.marker);
    EXPECT_EQ(ответ(root, c.data, clock).dir, c.runner ? std::optional<fs::path>(folder) : std::nullopt);
  }
}

// A press turned away while the shoot is at work, or on an older question
// while the shoot waits on one that never went out whole, would leave the
// shoot where a killed runner left it: it starts a runner when none holds the
// shoot, and nothing while one does. Either way the record is not touched.
TEST_F(Answers, APressTurnedAwayStartsARunnerOnlyWhenNoneIsAtWork) {
  // Takes a copy, so the shoot passed in is left unchanged.
  const auto idle = [](Ход h) {
    h.ждём = false;
    return h;
  };
  struct Case {
    const char* what;
    Ход before;
    std::string data;
    bool marked;
    std::string show;
    bool runner;  // when no runner holds the shoot
  };
  const std::vector<Case> cases = {
      {"an answer recorded, its runner gone", idle(waiting(Этап::Оживление)), "reel:5f3a01bc:4:g", false, kWorking,
       true},
      {"the reel not yet sent", idle(waiting(Этап::Монтаж)), "reel:5f3a01bc:3:ok2", false, kWorking, true},
      {"anchors asked, the album's question not out", waiting(Этап::Опоры), "reel:5f3a01bc:3:m", false, kStale, true},
      {"clips asked, none out", accepting({}), "reel:5f3a01bc:3:g", false, kStale, true},
      {"an older question, the current one out", waiting(Этап::Опоры), "reel:5f3a01bc:3:m", true, kStale, false},
  };
  for (const Case& c : cases) {
    // Each case runs twice, without and with the runner's lock held, to show that a held lock only
    // suppresses the runner.
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (held ? ", a runner at work" : ""));
      fs::remove_all(root);
      store(c.before);
      if (!c.marked) fs::remove(folder / layout::kВопросУшёл);
      const std::string before = stored();
      std::optional<common::files::Lock> runner;
      // The lock on .снимается stands for a runner at work; it is released when the optional is
      // destroyed at the end of the iteration.
      if (held) runner = common::files::Lock::try_take(folder / layout::kСнимается, 0666);
      const Ответ got = ответ(root, c.data, clock);
      EXPECT_EQ(got.show, c.show);
      EXPECT_EQ(got.dir, c.runner && !held ? std::optional<fs::path>(folder) : std::nullopt);
      EXPECT_EQ(stored(), before);
    }
  }
}

// Malformed data throws Other rather than getting a reply. Shown text has the "reel:" and
// "callback_data:" prefixes stripped: "callback_data:callback_data: reel:5f3a01bc" shows as
// "5f3a01bc".
TEST_F(Answers, UnreadableButtonData) {
  store(waiting(Этап::Сюжет));
  const std::string before = stored();
  // Cases: a non-numeric question, missing fields, a negative question, a question of 4294967296
  // (past 32 bits), and a space before the question. An oversized variant number is not an error;
  // it gets kStale.
  for (const auto& [data, shown] : std::vector<std::pair<std::string, std::string>>{
           {"reel:5f3a01bc:x:m", "5f3a01bc:x:m"},
           {"callback_data:callback_data: reel:5f3a01bc", "5f3a01bc"},
           {"reel:5f3a01bc:-4:m", "5f3a01bc:-4:m"},
           {"reel:5f3a01bc:4294967296:m", "5f3a01bc:4294967296:m"},
           {"reel:5f3a01bc: 4:m", "5f3a01bc: 4:m"},
       }) {
    SCOPED_TRACE(data);
    try {
      ответ(root, data, clock);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Other);
      EXPECT_EQ(std::string(e.what()), "не разобрал кнопку «" + shown + "»");
    }
  }
  EXPECT_EQ(stored(), before);
}

// Without a readable scenario there are no shots: no clip can be answered,
// and a pick in unaligned lists stays inside them.
TEST_F(Answers, ScenarioThatDoesNotRead) {
  // The takes are there, but without a scenario there are no shots, so "ok1" answers kNoShot.
  store(accepting({}), false);
  EXPECT_EQ(ответ(root, "reel:5f3a01bc:4:ok1", clock).show, kNoShot);

  Ход h = waiting(Этап::Опоры);
  h.варианты = {{picture(1)}};
  // выбрано is left empty while варианты has one shot; the pick still lands, and выбрано grows to
  // exactly one entry.
  h.выбрано.clear();
  store(h, false);
  // A scenario that fails to parse counts as no scenario.
  write_file(folder / "сценарий.json", "{");
  EXPECT_EQ(ответ(root, "reel:5f3a01bc:4:1", clock).show, "Кадр 1: вариант 1. Все опоры выбраны");
  EXPECT_EQ(Ход::прочитать(folder).выбрано, (std::vector<std::optional<Картинка>>{picture(1)}));
}

TEST_F(Answers, BusyAnswerLockChangesNothing) {
  store(waiting(Этап::Сюжет));
  const std::string before = stored();
  // Holds the answers' lock for the whole test, with a zero wait for taking it.
  const auto held = дождаться(folder, layout::kОтвет, std::chrono::seconds(0), clock);
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { ответ(root, "reel:5f3a01bc:4:x", clock); },
           [&] { поправка(root, "5f3a01bc", "x", clock); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Busy);
    }
  }
  // Each of the two calls waits at least kЖдатьОтвет on the manual clock before giving up with
  // Busy.
  EXPECT_GE(clock.slept(), 2 * kЖдатьОтвет);
  EXPECT_EQ(stored(), before);
}

TEST_F(Answers, Corrections) {
  Ход h = waiting(Этап::Опоры);
  h.кадр = 1;
  h.поправки = {"old"};
  store(h);
  // The text is trimmed before it is stored: "  warmer light\n" is appended as "warmer light". The
  // reply counts shots from 1, so кадр 1 reads "кадр 2".
  const Ответ got = поправка(root, "5f3a01bc", "  warmer light\n", clock);
  EXPECT_EQ(got, (Ответ{"Перерисовываю кадр 2 с поправкой", std::nullopt, folder}));
  const Ход after = Ход::прочитать(folder);
  EXPECT_EQ(after.поправки, (std::vector<std::string>{"old", "warmer light"}));
  EXPECT_TRUE(after.ещё);
  EXPECT_FALSE(after.ждём);
  // A correction does not advance the question number.
  EXPECT_EQ(after.вопрос, 4u);

  for (const auto& [stage, id, text] : std::vector<std::tuple<Этап, std::string, std::string>>{
           {Этап::Сюжет, "5f3a01bc", "поправить можно опору, пока кадр на выборе; сейчас съёмка на другом шаге"},
           {Этап::Приёмка, "5f3a01bc", "поправить можно опору, пока кадр на выборе; сейчас съёмка на другом шаге"},
           {Этап::Опоры, "0badf00d", "съёмки 0badf00d нет"},
       }) {
    SCOPED_TRACE(text);
    // Each case overwrites the shoot in place; a failed correction must leave its bytes unchanged.
    store(waiting(stage));
    const std::string before = stored();
    try {
      поправка(root, id, "x", clock);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Other);
      EXPECT_EQ(std::string(e.what()), text);
    }
    EXPECT_EQ(stored(), before);
  }
}

// сказать only produces text to show: no agent text and no folder to run.
TEST(Answer, SayOnlyShows) { EXPECT_EQ(сказать("привет"), (Ответ{"привет", std::nullopt, std::nullopt})); }

}  // namespace shoot_answer_test
