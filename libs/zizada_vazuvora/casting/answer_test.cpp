// The owner's answers to a casting over saved records: the presses at each
// step, what they change and what they leave alone, corrections, and the
// approval that puts the pictures into the world, also when it cannot.
#include "zizada_vazuvora/casting/answer.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace casting_answer_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::casting;
using testsupport::read_file;
using testsupport::thrown;
using testsupport::write_file;
using video::Error;

// The reply to a press that no longer applies: a code the current step has no use for, or a
// question older than the current one. The record is left as it was.
constexpr std::string_view kУшёл = "Эта кнопка уже не действует: кастинг ушёл дальше";

// Each test starts from the same record: world "Сказки" with the hero Mila, five portrait variants
// on disk with links, the portrait step, question 4 open, and that question marked as sent out
// whole.
class CastingAnswer : public testing::Test {
 protected:
  CastingAnswer() {
    world.add_character({"Mila", "a tall woman", ""});
    fs::create_directories(folder);
    for (int n = 1; n <= 5; ++n) {
      write_file(picture("портрет", n), fmt::format("портрет {}", n));
      // Variant n sits at index n-1, so the last batch of two (пачка 2) is indices 3 and 4, the
      // ones the buttons 1 and 2 refer to.
      к.варианты.push_back({picture("портрет", n), fmt::format("https://v3.fal.media/p{}.jpg", n)});
    }
    к.id = "h1a2b3c4";
    к.мир = "Сказки";
    к.герой = "Mila";
    к.пачка = 2;  // the last pass kept 4 and 5
    к.вопрос = 4;
    // ждём true means question 4 waits for the owner; presses act only then, and while it is false
    // the runner is drawing.
    к.ждём = true;
    к.записать(folder);
    // The question went out whole, as a runner marks it.
    shoot::отметить_вопрос(folder, к.id, к.вопрос);
  }

  // For example picture("портрет", 3) is folder/портрет-3.jpg, the file name the casting folder
  // uses for variant 3.
  fs::path picture(std::string_view stem, int n) const { return folder / fmt::format("{}-{}.jpg", stem, n); }
  // The record at the sheet step: variant 5 chosen, two sheets drawn.
  void at_sheet() {
    к.шаг = Шаг::Лист;
    // Index 4 is variant 5, the same variant that button 2 picks from the last batch.
    к.выбран = к.варианты[4];
    for (int n = 1; n <= 2; ++n) {
      write_file(picture("лист", n), fmt::format("лист {}", n));
      к.листы.push_back({picture("лист", n), fmt::format("https://v3.fal.media/s{}.jpg", n)});
    }
    к.записать(folder);
  }
  // Builds data such as "reel:h1a2b3c4:4:2" and answers it under the worlds root; the question
  // defaults to the record's current 4.
  Ответ press(std::string_view code, std::uint32_t question = 4) {
    return ответ(root, fmt::format("reel:{}:{}:{}", к.id, question, code), clock);
  }
  // Rereads the record from disk, so checks see what the answer wrote rather than the in-memory к.
  Кастинг stored() const { return Кастинг::прочитать(folder); }

  testsupport::TempDir dir;
  common::ManualClock clock;
  fs::path root = dir / "миры";
  world::World world = world::World::open(root, "Сказки");
  // Members initialize in declared order: dir, then root inside it, then the world opened there,
  // then the casting's folder under that world. Reordering them would use paths before they are
  // set.
  fs::path folder = папка(world.dir, "Mila", "h1a2b3c4");
  Кастинг к;
};

// Table of presses: each case resets the record, optionally moves it to the sheet step, presses
// one code, and checks the reply, that nothing goes to the agent, which folder's runner starts,
// and either unchanged bytes or exactly the listed field changes.
TEST_F(CastingAnswer, PressesAtEachStep) {
  const fs::path none;
  struct Case {
    const char* what;
    bool sheet;  // at the sheet step, else choosing the portrait
    std::string press;
    std::string show;
    fs::path dir;                          // empty: no runner
    std::function<void(Кастинг&)> change;  // null: the file is left as it was
  };
  const std::vector<Case> cases = {
      {"a variant of the last batch", false, "2", "Беру вариант 2. Рисую лист героя", folder,
       [&](Кастинг& r) {
         // Button 2 counts within the last batch: 5 variants minus пачка 2 plus 2 gives variant 5,
         // index 4. Button 3 would be past the batch, hence the next case.
         r.выбран = r.варианты[4];
         r.шаг = Шаг::Лист;
         r.ждём = false;
       }},
      {"a variant the last batch did not have", false, "3", "Такого варианта нет", none, nullptr},
      {"no variant 0", false, "0", "Такого варианта нет", none, nullptr},
      {"a number past any", false, "99999999999999999999999", "Такого варианта нет", none, nullptr},
      {"more variants", false, "r", "Рисую ещё варианты портрета", folder,
       [](Кастинг& r) {
         r.ещё = true;
         r.ждём = false;
       }},
      {"a code the portrait step has no use for", false, "ok", std::string(kУшёл), none, nullptr},
      {"cancelled while choosing", false, "x", "Кастинг отменён. Прежний портрет героя не тронут", none,
       [](Кастинг& r) {
         r.шаг = Шаг::Отменён;
         r.ждём = false;
       }},
      {"another sheet", true, "r", "Рисую другой лист", folder,
       [](Кастинг& r) {
         r.ещё = true;
         r.ждём = false;
       }},
      {"back to the portraits", true, "b", "Пришлю варианты портрета ещё раз", folder,
       [](Кастинг& r) {
         r.шаг = Шаг::Портрет;
         r.ждём = false;
       }},
      {"a number at the sheet step", true, "1", std::string(kУшёл), none, nullptr},
      {"cancelled at the sheet", true, "x", "Кастинг отменён. Прежний портрет героя не тронут", none,
       [](Кастинг& r) {
         r.шаг = Шаг::Отменён;
         r.ждём = false;
       }},
  };
  // Kept so each case starts from the fixture's record, whatever an earlier case wrote.
  const Кастинг first = к;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    к = first;
    if (c.sheet) at_sheet();
    // Rewrites the file an earlier case changed; at_sheet writes too, but the portrait-step cases
    // need this.
    к.записать(folder);
    const Кастинг before = к;
    // The raw bytes let a refused press be checked to leave the file byte for byte.
    const std::string bytes = read_file(folder / "кастинг.json");
    const Ответ got = press(c.press);
    EXPECT_EQ(got.show, c.show);
    EXPECT_EQ(got.agent, std::nullopt);
    // A missing runner folder becomes an empty path so it compares with cases whose dir is none.
    EXPECT_EQ(got.dir.value_or(none), c.dir);
    if (!c.change) {
      EXPECT_EQ(read_file(folder / "кастинг.json"), bytes);
      continue;
    }
    // The expectation is the earlier record plus only the case's change, so any other field the
    // answer touched fails the comparison.
    Кастинг expected = before;
    c.change(expected);
    EXPECT_EQ(stored(), expected);
  }
}

TEST_F(CastingAnswer, PressesThatFindNothingToDo) {
  const std::string bytes = read_file(folder / "кастинг.json");
  // Question 3 is older than the current 4, so the press is stale.
  EXPECT_EQ(press("1", 3).show, kУшёл);
  // An id with no casting folder in any world gets a plain reply, not an error.
  EXPECT_EQ(ответ(root, "reel:h7777777:4:1", clock), сказать("Эта кнопка от кастинга, которого больше нет"));
  // A question that is not a number makes the data unreadable; the error names it without the
  // "reel:" prefix.
  EXPECT_EQ(thrown([&] { ответ(root, "reel:h1a2b3c4:x:ok", clock); }), "не разобрал кнопку «h1a2b3c4:x:ok»");
  EXPECT_EQ(read_file(folder / "кастинг.json"), bytes);

  // While the runner draws nothing is answered, a cancel neither.
  к.ждём = false;
  к.записать(folder);
  // While the runner draws, every code gets the same reply, a cancel included, and the record
  // stays as it was.
  for (const char* code : {"1", "x", "r"}) EXPECT_EQ(press(code).show, "Рисую — пришлю, как будет готово") << code;
  EXPECT_EQ(stored(), к);

  // Pressed behind the prefix the agent may pass on, then again once over.
  к.ждём = true;
  к.записать(folder);
  // Leading white space, a "callback_data:" prefix and the question written "+4" still read as
  // question 4.
  EXPECT_EQ(ответ(root, "  callback_data: reel:h1a2b3c4:+4:x ", clock).show,
            "Кастинг отменён. Прежний портрет героя не тронут");
  // Once cancelled the step is final, so any further press reports the casting as finished.
  EXPECT_EQ(press("x").show, "Этот кастинг уже закончен");
  EXPECT_EQ(press("2").show, "Этот кастинг уже закончен");

  fs::remove_all(folder);
  EXPECT_EQ(press("2").show, "Эта кнопка от кастинга, которого больше нет");
}

// A press turned away while the casting draws, or on an older question
// while the casting waits on one that never went out whole, starts a runner
// when none holds the casting (one was killed), and nothing while one does.
TEST_F(CastingAnswer, APressTurnedAwayStartsARunnerOnlyWhenNoneIsAtWork) {
  const fs::path none;
  struct Case {
    const char* what;
    bool sheet;
    bool waits;
    bool marked;
    std::uint32_t question;
    std::string show;
    bool runner;  // when no runner holds the casting
  };
  const std::vector<Case> cases = {
      {"drawing portraits", false, false, true, 4, "Рисую — пришлю, как будет готово", true},
      {"the sheet not yet out", true, false, true, 4, "Рисую — пришлю, как будет готово", true},
      {"an older question, the current one not out", true, true, false, 3, std::string(kУшёл), true},
      {"an older question, the current one out", true, true, true, 3, std::string(kУшёл), false},
  };
  const Кастинг first = к;
  for (const Case& c : cases) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (held ? ", a runner at work" : ""));
      к = first;
      if (c.sheet) at_sheet();
      // Together with marked, this sets whether the casting waits and whether its current question
      // went out whole.
      к.ждём = c.waits;
      к.записать(folder);
      // Clears the fixture's mark, so only cases with marked set put it back.
      fs::remove(folder / layout::kВопросУшёл);
      if (c.marked) shoot::отметить_вопрос(folder, к.id, к.вопрос);
      const std::string bytes = read_file(folder / "кастинг.json");
      std::optional<common::files::Lock> runner;
      // Taking the runner's lock file stands in for a runner at work on this casting.
      if (held) runner = common::files::Lock::try_take(folder / layout::kРисуется, 0666);
      const Ответ got = press("1", c.question);
      EXPECT_EQ(got.show, c.show);
      // For example "drawing portraits" starts this folder's runner when the lock is free, and
      // nothing once the lock is held.
      EXPECT_EQ(got.dir.value_or(none), c.runner && !held ? folder : none);
      // No case here changes the record.
      EXPECT_EQ(read_file(folder / "кастинг.json"), bytes);
    }
  }
}

TEST_F(CastingAnswer, TheCorrectionIsLeftToTheAgent) {
  // The correction text is asked for by the agent, which then calls reel-fix with the casting's
  // id; the press itself starts no runner and writes nothing.
  const Ответ got = press("f");
  EXPECT_EQ(got.show, "Напишите, что поправить в портрете");
  EXPECT_EQ(got.agent,
            "Хочу поправить портрет героя «Mila». Спроси меня одной строкой, что поменять, переведи поправку на "
            "английский и позови: ~/.ambrel/bin/virezov reel-fix h1a2b3c4 \"<поправка по-английски>\"");
  EXPECT_EQ(got.dir, std::nullopt);
  EXPECT_EQ(stored(), к);
}

TEST_F(CastingAnswer, ANewChoiceStartsTheSheetsAgain) {
  at_sheet();
  // Going back from the sheets starts the runner for this folder.
  EXPECT_EQ(press("b").dir, folder);
  // The runner asks the portrait question again.
  к = stored();
  // Plays the runner asking the portrait question again as question 5.
  к.вопрос = 5;
  к.ждём = true;
  к.записать(folder);
  EXPECT_EQ(press("1", 5).show, "Беру вариант 1. Рисую лист героя");
  const Кастинг now = stored();
  // Button 1 of the last batch: 5 minus 2 plus 1 gives variant 4, index 3.
  EXPECT_EQ(now.выбран, к.варианты[3]);
  // A new choice drops the sheets drawn for the earlier one.
  EXPECT_TRUE(now.листы.empty());
  EXPECT_EQ(now.шаг, Шаг::Лист);
}

TEST_F(CastingAnswer, Corrections) {
  EXPECT_EQ(thrown([&] { поправка(root, "h7777777", "older", clock); }), "кастинга h7777777 нет");

  // Surrounding white space is trimmed; a correction asks for new variants, ends the wait and
  // starts the runner.
  const Ответ got = поправка(root, "h1a2b3c4", "  older, grey hair \n", clock);
  EXPECT_EQ(got, (Ответ{"Перерисовываю портрет «Mila» с поправкой", std::nullopt, folder}));
  Кастинг expected = к;
  expected.поправка = "older, grey hair";
  expected.ещё = true;
  expected.ждём = false;
  EXPECT_EQ(stored(), expected);
  // An empty one takes it away.
  поправка(root, "h1a2b3c4", " ", clock);
  EXPECT_EQ(stored().поправка, "");

  at_sheet();
  const std::string bytes = read_file(folder / "кастинг.json");
  // Corrections apply only while a portrait is being chosen; at the sheet step the file stays
  // untouched.
  EXPECT_EQ(thrown([&] { поправка(root, "h1a2b3c4", "younger", clock); }),
            "поправить можно портрет, пока он на выборе; сейчас кастинг на другом шаге");
  EXPECT_EQ(read_file(folder / "кастинг.json"), bytes);

  // Another process answering holds the lock.
  common::files::Lock held(folder / ".ответ");
  try {
    поправка(root, "h1a2b3c4", "younger", clock);
    ADD_FAILURE() << "corrected under a held lock";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Busy);
  }
}

TEST_F(CastingAnswer, ApprovalPutsThePicturesIntoTheWorld) {
  at_sheet();
  const auto [image, link] = world.portrait("Mila");
  const auto [sheet, sheet_link] = world.sheet("Mila");
  // An earlier portrait pair in the world, which approval must move aside rather than lose.
  write_file(image, "прежний портрет");
  write_file(link, "https://v3.fal.media/old.jpg");
  // A known clock value fixes the name of the folder the old pair moves to.
  clock.advance(std::chrono::seconds(7));

  const Ответ got = press("ok");
  EXPECT_EQ(got.show, "Герой «Mila» утверждён: портрет и лист лежат в мире «Сказки», съёмки возьмут его сами");
  EXPECT_EQ(got.agent,
            "Герой «Mila» утверждён в мире «Сказки». Если ролик ждал этого героя — позови съёмку снова тем же "
            "сценарием; если нет — просто скажи, что герой готов.");
  EXPECT_EQ(got.dir, std::nullopt);
  // The chosen variant 5 and the last sheet drawn become the world's pictures, each with its link.
  EXPECT_EQ(read_file(image), "портрет 5");
  EXPECT_EQ(read_file(link), "https://v3.fal.media/p5.jpg");
  EXPECT_EQ(read_file(sheet), "лист 2");
  EXPECT_EQ(read_file(sheet_link), "https://v3.fal.media/s2.jpg");
  // The old pair is kept under персонажи/старое/{seconds of the clock}.
  const fs::path old = world.dir / "персонажи/старое" / std::to_string(shoot::сейчас(clock));
  EXPECT_EQ(read_file(old / "Mila.jpg"), "прежний портрет");
  EXPECT_EQ(read_file(old / "Mila.ссылка"), "https://v3.fal.media/old.jpg");
  EXPECT_EQ(stored().шаг, Шаг::Утверждён);
  EXPECT_FALSE(stored().ждём);
  EXPECT_EQ(world.portrait_url("Mila"), "https://v3.fal.media/p5.jpg");
}

TEST_F(CastingAnswer, ApprovalWithoutItsPictures) {
  // Approval refuses a record with no chosen portrait, then one with no sheet, and writes nothing
  // to the world.
  EXPECT_EQ(thrown([&] { утвердить(world, к, clock); }), "портрет не выбран");
  к.выбран = к.варианты[0];
  EXPECT_EQ(thrown([&] { утвердить(world, к, clock); }), "листа нет");
  EXPECT_FALSE(fs::exists(world.portrait("Mila").image));

  // The world is gone: the casting waits for the owner to press again.
  at_sheet();
  // With the world's settings file gone the approval throws, and the record stays waiting so the
  // owner can press again.
  fs::remove(world.dir / "мир.json");
  EXPECT_EQ(thrown([&] { press("ok"); }), "мира «Сказки» нет");
  EXPECT_EQ(stored(), к);
}

// A child process capped at 1024-byte files fails to copy the 4096-byte portrait; the parent then
// checks the old pair, the directory listing and the record are all as before.
TEST_F(CastingAnswer, AnApprovalThatCannotCopyLeavesTheOldPair) {
  at_sheet();
  const auto [image, link] = world.portrait("Mila");
  const auto [sheet, sheet_link] = world.sheet("Mila");
  const std::vector<std::pair<fs::path, std::string>> old = {{image, "прежний портрет"},
                                                             {link, "https://v3.fal.media/old.jpg"},
                                                             {sheet, "прежний лист"},
                                                             {sheet_link, "https://v3.fal.media/old-sheet.jpg"}};
  for (const auto& [file, bytes] : old) write_file(file, bytes);
  // Pictures larger than any file the child may write.
  write_file(picture("портрет", 5), std::string(4096, 'p'));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    // Exit status 0 means the approval threw Io; 2 means the limit could not be set, 3 a wrong
    // error kind, 4 no error or any other exception.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    try {
      press("ok");
    } catch (const Error& e) {
      ::_exit(e.kind() == Error::Kind::Io ? 0 : 3);
    } catch (...) {
      // Anything else is a failure the parent reports by the status.
    }
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  for (const auto& [file, bytes] : old) EXPECT_EQ(read_file(file), bytes) << file;
  // A failed approval leaves no folder for old pictures and no stray temporaries among the hero's
  // files.
  EXPECT_FALSE(fs::exists(world.dir / "персонажи/старое"));
  std::set<std::string> names;
  for (const auto& e : common::files::entries(world.dir / "персонажи")) names.insert(e.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Mila.json", "Mila.jpg", "Mila.ссылка", "Mila.лист.jpg", "Mila.лист.ссылка",
                                          "кастинг"}));
  EXPECT_EQ(stored(), к);
  // The casting keeps waiting, so the owner can press approve again.
  EXPECT_TRUE(stored().ждём);
}

}  // namespace casting_answer_test
