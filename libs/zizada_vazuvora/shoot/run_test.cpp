// A shoot run against the fake fal queue and a recording viewer: the run's
// refusals before it starts, the clips asked for, paid once, fetched and
// recorded, the acceptance passes, and the unattended path.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/viewer.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/run.hpp"
#include "zizada_vazuvora/shoot/start.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace shoot_run_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::shoot;
using namespace std::chrono_literals;
using common::json::Json;
using testsupport::write_file;
using video::Error;
using Вид = Прогон::Вид;

// Caption and end are passed through untrimmed, so a test can hand in padded text and check that
// the run trims it: " the cat jumps " reaches the prompt as "the cat jumps", and " Рассвет "
// reaches the clip's caption as «Рассвет».
script::Shot shot(std::uint32_t seconds, std::string caption = "", std::string end = "") {
  script::Shot s;
  s.action = "a cat walks along the roof";
  s.camera = "slow push-in";
  s.shot_size = "medium";
  s.light = "dawn";
  s.seconds = seconds;
  s.caption = std::move(caption);
  s.end = std::move(end);
  return s;
}

// Every test runs in `folder` = root/"Кот", the folder that `сразу` makes from the title "Кот"
// (checked at the end of the unattended test). The fixture's `fake`, `state`, `среда` and
// `bodies()` come from the base class.
class Run : public testsupport::VoicedReelTest {
 protected:
  Run() {
    // The run reads time only through `среда.clock`, so pointing it at the manual clock keeps
    // every time the run writes under the test's control.
    среда.clock = &clock;
    scenario.title = "Кот";
    // The spaces are there on purpose: the clip requests must carry "neon signs, " trimmed at the
    // front of their negative prompt.
    scenario.style.avoid = " neon signs ";
  }

  // A shoot of `scenario` at `stage`, every anchor chosen, as a start and the
  // earlier stages leave it.
  Ход at(Этап stage, std::optional<Режим> mode) {
    // Writes `сценарий.json` first, because `продолжить` refuses a folder whose scenario cannot be
    // read.
    fs::create_directories(folder);
    write_file(folder / "сценарий.json", script::pretty(scenario));
    Ход h;
    // The id appears in every button's data, e.g. "reel:5f3a01bc:1:g", and the tests match it as
    // given.
    h.id = "5f3a01bc";
    h.название = scenario.title;
    h.режим = mode;
    h.этап = stage;
    h.озвучено = true;
    // Called before `выбрано` is indexed below, so the per-shot lists have one slot per shot.
    h.выровнять(scenario.shots.size());
    for (std::size_t i = 0; i < scenario.shots.size(); ++i)
      h.выбрано[i] = Картинка{folder / "опоры" / fmt::format("{:02}-в1.jpg", i + 1),
                              fmt::format("https://fal.media/anchor{}.jpg", i + 1)};
    // Saved so the run sees it; callers that change `h` afterwards must save it again.
    h.записать(folder);
    return h;
  }
  // A non-blank key and no world, so none of the key's refusals apply unless a test passes its own
  // key.
  Прогон run() { return продолжить(folder, "k-1", models, nullptr, viewer, среда); }
  // The run's error, or nothing when it did not fail.
  std::optional<Error> failure() {
    // Empty when the run returned normally, whatever `Прогон` it returned.
    return testsupport::caught<Error>([&] { run(); });
  }
  // What the viewer was sent since `mark`.
  std::vector<fakes::Viewer::Call> shown() {
    const auto all = viewer.calls();
    // The min keeps the slice start in range when fewer calls exist than `mark`.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  std::vector<fakes::Viewer::Call> clips() {
    std::vector<fakes::Viewer::Call> out;
    for (const auto& c : shown())
      if (c.op == "клип") out.push_back(c);
    return out;
  }
  // After this, `shown()` and `clips()` report only what later runs send.
  void forget() { mark = viewer.calls().size(); }
  // `i` is zero-based and the file name is one-based with two digits: clip(0) is дубли/01.mp4.
  fs::path clip(std::size_t i) { return folder / "дубли" / fmt::format("{:02}.mp4", i + 1); }

  common::ManualClock clock;
  video::Models models;
  fs::path root = dir / "data/video";
  fs::path folder = root / "Кот";
  fakes::Viewer viewer;
  std::size_t mark = 0;
  script::Script scenario;
};

// Case by case this checks the order `продолжить` keeps. A blank key is refused before the runner
// lock is taken, so no lock file is left. An unreadable scenario and a scenario with no shots are
// refused after the lock is taken. None of these reaches a paid call.
TEST_F(Run, NothingIsLockedOrShotWithoutAKeyAScenarioOrShots) {
  scenario.shots = {shot(3), shot(3)};
  at(Этап::Опоры, Режим::Сам);
  const std::string good = script::pretty(scenario);
  script::Script empty = scenario;
  empty.shots.clear();
  struct Case {
    const char* what;
    std::string key;
    std::string text;
    Error::Kind kind;
    std::string starts;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"a key of spaces", " \t ", good, Error::Kind::NoKey, "ключ fal не задан", false},
      {"not a scenario", "k-1", R"({"title": "Кот", "title": "Кот"})", Error::Kind::Other,
       "сценарий съёмки не читается: ", true},
      {"no shots", "k-1", script::pretty(empty), Error::Kind::NoShots, "в сценарии нет кадров", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the lock file the previous case left, so the check after the call reflects this call
    // alone.
    fs::remove(folder / ".снимается");
    write_file(folder / "сценарий.json", c.text);
    try {
      продолжить(folder, c.key, models, nullptr, viewer, среда);
      ADD_FAILURE() << "ran";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.starts)) << e.what();
    }
    EXPECT_EQ(fs::exists(folder / ".снимается"), c.locked);
  }
  fs::remove(folder / "сценарий.json");
  // With no scenario file at all, the read itself fails and the error is Io, not Other.
  EXPECT_EQ(failure()->kind(), Error::Kind::Io);
  EXPECT_EQ(fake.posts(), 0u);
}

// In mode Вручную the first run only asks for consent and makes no paid call. The consent text
// adds the scenario's seconds (2 + 20 = 22 s) and the priced cost (0.224 + 2.24 = 2.464, shown as
// 2.46).
TEST_F(Run, TheOwnerAgreesOnceAndEachClipIsAskedForAsTheModelTakesIt) {
  scenario.shots = {shot(2, "", " the cat jumps "), shot(20, " Рассвет ")};
  at(Этап::Оживление, Режим::Вручную);

  EXPECT_EQ(run().вид, Вид::Ждёт);
  ASSERT_EQ(viewer.calls().size(), 1u);
  EXPECT_EQ(viewer.calls()[0].text,
            "Опоры всех 2 кадров выбраны.\nОживляю Kling 3.0 Pro: 22 с видео, около 2.46 $. Займёт минут пять–десять, "
            "потом пришлю каждый кадр на приёмку.");
  EXPECT_EQ(viewer.calls()[0].rows, (Ряды{{{"▶ Оживить", "reel:5f3a01bc:1:g"}}, {{"✖ Отмена", "reel:5f3a01bc:1:x"}}}));
  EXPECT_EQ(fake.posts(), 0u);

  // Stands in for the owner's "▶ Оживить" answer: consent given and the record no longer waiting.
  testsupport::under_answer_lock(folder, [](Ход& h) {
    h.оживить = true;
    h.ждём = false;
  });
  // One run submits, fetches, records and sends both clips for acceptance, then ends waiting on
  // that question.
  EXPECT_EQ(run().вид, Вид::Ждёт);
  const std::vector<Json> sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const std::string fixed =
      "morphing, face distortion, identity change, extra fingers, flicker, text, subtitles, watermark, blurry";
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i]["start_image_url"], fmt::format("https://fal.media/anchor{}.jpg", i + 1));
    EXPECT_EQ(sent[i]["generate_audio"], false);
    EXPECT_EQ(sent[i]["negative_prompt"], "neon signs, " + fixed);
    EXPECT_TRUE(sent[i]["prompt"].get<std::string>().ends_with(
        ". Realistic motion; faces, hair and clothes stay exactly as in the image"));
  }
  // The duration asked for is not the scenario's: 2 s goes out as "3" and 20 s as "15". Booking
  // still uses the scenario's 2 and 20.
  EXPECT_EQ(sent[0]["duration"], "3");
  EXPECT_EQ(sent[1]["duration"], "15");
  // Only a shot with an `end` gets the closing sentence; shot 2 has none (checked on the next
  // line).
  EXPECT_NE(sent[0]["prompt"].get<std::string>().find(". The shot ends with: the cat jumps. Realistic"),
            std::string::npos);
  EXPECT_EQ(sent[1]["prompt"].get<std::string>().find("The shot ends with"), std::string::npos);
  // Each clip is booked at the seconds the scenario gives, not the seconds asked for.
  std::vector<double> booked;
  for (const auto& e : dedivu_duze::spend::since(dedivu_duze::spend::path(state), 0))
    if (e.note.starts_with("кадр ")) booked.push_back(e.usd);
  ASSERT_EQ(booked.size(), 2u);
  // Both entries price 0.112 $ per scenario second: 2 × 0.112 = 0.224 and 20 × 0.112 = 2.24.
  EXPECT_NEAR(booked[0], 0.224, 1e-9);
  EXPECT_NEAR(booked[1], 2.24, 1e-9);

  // Fetched, recorded and sent for acceptance in one pass.
  Ход h = Ход::прочитать(folder);
  EXPECT_EQ(h.этап, Этап::Приёмка);
  EXPECT_FALSE(h.оживить);
  EXPECT_EQ(h.дубли, (std::vector<std::optional<fs::path>>{clip(0), clip(1)}));
  EXPECT_EQ(h.принято, (std::vector<bool>{false, false}));
  EXPECT_TRUE(h.ждём);
  // Recorded clips let their paid requests go.
  EXPECT_FALSE(fs::exists(folder / "дубли" / "01.запрос"));
  EXPECT_FALSE(fs::exists(folder / "дубли" / "02.запрос"));
  const auto sent_clips = clips();
  ASSERT_EQ(sent_clips.size(), 2u);
  EXPECT_EQ(sent_clips[0].text, "Кадр 1 из 2");
  EXPECT_EQ(sent_clips[1].text, "Кадр 2 из 2 · «Рассвет»");
  EXPECT_EQ(sent_clips[1].files, (std::vector<fs::path>{clip(1)}));
  EXPECT_EQ(sent_clips[1].rows, (Ряды{{{"✓ Принять", "reel:5f3a01bc:2:ok2"}, {"🔄 Переснять", "reel:5f3a01bc:2:re2"}}}));

  // A clip whose file is gone is shot again, and needs accepting again.
  fs::remove(clip(0));
  testsupport::under_answer_lock(folder, [](Ход& h) {
    h.этап = Этап::Оживление;
    h.ждём = false;
    h.принято = {true, true};
  });
  forget();
  EXPECT_EQ(run().вид, Вид::Ждёт);
  // The new consent counts only shot 1: 2 s and 0.224 $, shown as 0.22.
  EXPECT_EQ(shown().at(0).text,
            "Опоры всех 2 кадров выбраны.\nОживляю Kling 3.0 Pro: 2 с видео, около 0.22 $. Займёт минут пять–десять, "
            "потом пришлю каждый кадр на приёмку.");
}

TEST_F(Run, AgreedClipsArePaidOnceThoughTheRunnerIsKilledAfterSubmitting) {
  scenario.shots = {shot(3), shot(4), shot(5)};
  Ход h = at(Этап::Оживление, Режим::Вручную);
  h.оживить = true;
  h.записать(folder);
  // Keeps the fake's requests pending, so the child stays inside its run after submitting.
  fake.ready_after(1h);

  // A real process killed with SIGKILL gets no cleanup of any kind. `_exit` keeps the child from
  // running the test binary's exit handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      run();
    } catch (...) {
      // Whatever happens here, the parent kills this process.
    }
    ::_exit(0);
  }
  // Wait until the last ticket file is written: every request is paid for.
  const bool paid = testsupport::eventually([&] { return fs::exists(folder / "дубли" / "03.запрос"); }, 60s);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(paid);
  ASSERT_TRUE(fs::exists(folder / "дубли" / "03.запрос"));
  ASSERT_EQ(fake.posts(), 3u);

  fake.ready_after(0ms);
  // The resumed run reports each paid request it takes up on stdout, and this captures it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(run().вид, Вид::Ждёт);
  const std::string out = testing::internal::GetCapturedStdout();
  // Still three posts: the second run follows the tickets the killed run left and does not submit
  // again.
  EXPECT_EQ(fake.posts(), 3u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(out.find(fmt::format("кадр {} ролика «Кот»: досматриваю оплаченный запрос req-{}", n, n)),
              std::string::npos)
        << out;
  // `оживить` was already saved as true, so the second run sends the three clips without asking
  // for consent again.
  EXPECT_EQ(viewer.ops(), (std::vector<std::string>{"клип", "клип", "клип"})) << "no second consent";
}

TEST_F(Run, ClipsThatCameAreKeptWhenAnotherFails) {
  scenario.shots = {shot(3), shot(3), shot(3), shot(3)};
  // In mode Сам the clips that came are accepted without asking anyone, as the `принято` check
  // below shows.
  at(Этап::Оживление, Режим::Сам);
  fake.result("req-2", {{200, R"({"detail":"blocked"})"}});
  const auto e = failure();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Error::Kind::Fal);
  EXPECT_NE(std::string(e->what()).find("blocked"), std::string::npos) << e->what();
  Ход h = Ход::прочитать(folder);
  EXPECT_EQ(h.этап, Этап::Оживление);
  EXPECT_EQ(h.дубли, (std::vector<std::optional<fs::path>>{clip(0), std::nullopt, clip(2), clip(3)}));
  EXPECT_EQ(h.принято, (std::vector<bool>{true, false, true, true}));

  // The next run pays for the refused one only, and goes on through the
  // montage to the reel, asking nothing on the way.
  EXPECT_FALSE(failure());
  // Four posts from the first run plus one new one, for shot 2 only, started from its own anchor.
  EXPECT_EQ(fake.posts(), 5u);
  EXPECT_EQ(bodies().back()["start_image_url"], "https://fal.media/anchor2.jpg");
  h = Ход::прочитать(folder);
  EXPECT_EQ(h.этап, Этап::Готово);
  EXPECT_EQ(h.принято, (std::vector<bool>{true, true, true, true}));
  // The unattended run sends the owner nothing but the finished reel.
  EXPECT_EQ(viewer.ops(), (std::vector<std::string>{"ролик"}));
}

TEST_F(Run, EachAcceptancePassSendsWhatIsLeftUnderOneQuestion) {
  scenario.shots = {shot(3), shot(3), shot(3)};
  Ход h = at(Этап::Приёмка, Режим::Вручную);
  for (std::size_t i = 0; i < 3; ++i) {
    write_file(clip(i), "mp4");
    h.дубли[i] = clip(i);
  }
  // The next acceptance pass goes out as question 7, one past the saved number, as the button data
  // below shows.
  h.вопрос = 6;
  h.записать(folder);

  EXPECT_EQ(run().вид, Вид::Ждёт);
  std::vector<std::string> data;
  for (const auto& c : clips()) data.push_back(c.rows.at(0).at(0).second);
  EXPECT_EQ(data, (std::vector<std::string>{"reel:5f3a01bc:7:ok1", "reel:5f3a01bc:7:ok2", "reel:5f3a01bc:7:ok3"}));

  testsupport::under_answer_lock(folder, [](Ход& h) {
    h.принято[1] = true;
    h.ждём = false;
  });
  forget();
  EXPECT_EQ(run().вид, Вид::Ждёт);
  data.clear();
  for (const auto& c : clips()) data.push_back(c.rows.at(0).at(1).second);
  // The second pass goes out as question 8, only for the two shots not yet accepted; the second
  // button of each row is the reshoot.
  EXPECT_EQ(data, (std::vector<std::string>{"reel:5f3a01bc:8:re1", "reel:5f3a01bc:8:re3"}));
  EXPECT_EQ(fake.posts(), 0u);
}

// `ждём` is saved before a question goes out: a runner stopped on the way
// leaves a shoot that waits on buttons the owner may not have. The next run
// puts the question again under the same number unless the marker says that
// this very question of this shoot went out whole.
TEST_F(Run, AQuestionLeftHalfSentIsAskedAgainUnderItsNumber) {
  scenario.shots = {shot(3), shot(3)};
  Ход h = at(Этап::Приёмка, Режим::Вручную);
  for (std::size_t i = 0; i < 2; ++i) {
    write_file(clip(i), "mp4");
    h.дубли[i] = clip(i);
  }
  h.вопрос = 5;
  h.ждём = true;
  h.записать(folder);
  // The marker holds "<shoot id>:<question number>"; only an exact match of both counts as this
  // question having gone out whole.
  const fs::path marker = folder / zizada_vazuvora::shoot::layout::kВопросУшёл;

  struct Case {
    const char* what;
    std::optional<std::string> marker;
    bool again;
  };
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, true},
      {"the marker of the question before", "5f3a01bc:4", true},
      {"an earlier shoot's marker of the same number", "0badf00d:5", true},
      {"the marker of this question", "5f3a01bc:5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(marker, ec);
    if (c.marker) write_file(marker, *c.marker);
    forget();
    EXPECT_EQ(run().вид, Вид::Ждёт);
    std::vector<std::string> data;
    for (const auto& cl : clips()) data.push_back(cl.rows.at(0).at(0).second + " " + cl.rows.at(0).at(1).second);
    if (c.again) {
      EXPECT_EQ(data, (std::vector<std::string>{"reel:5f3a01bc:5:ok1 reel:5f3a01bc:5:re1",
                                                "reel:5f3a01bc:5:ok2 reel:5f3a01bc:5:re2"}));
      // Asking again writes the marker for this question, so a later run with no new answer does
      // not ask it a third time.
      EXPECT_EQ(testsupport::read_file(marker), "5f3a01bc:5");
    } else {
      EXPECT_TRUE(shown().empty());
    }
    // Asking again leaves the record as it was: the same number, still waiting.
    EXPECT_EQ(Ход::прочитать(folder), h) << "still waiting on question 5";
  }
  EXPECT_EQ(fake.posts(), 0u);
}

TEST_F(Run, APassThatCannotGoOutLeavesNothingWaiting) {
  scenario.shots = {shot(3), shot(3)};
  struct Case {
    const char* what;
    bool refuse;
    bool second_clip;
    Error::Kind kind;
    std::string text;
    std::uint32_t question;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"the viewer refuses", true, true, Error::Kind::NotDelivered, "не доставлено: чат закрыт", 4, 1},
      {"a clip is missing", false, false, Error::Kind::Other, "кадр 2 на приёмке, а снятого нет", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ход h = at(Этап::Приёмка, Режим::Вручную);
    write_file(clip(0), "mp4");
    h.дубли[0] = clip(0);
    // The first case points both shots at clip 1's file so that only the viewer's refusal can
    // fail. The second case leaves shot 2 with no clip.
    if (c.second_clip) h.дубли[1] = clip(0);
    h.вопрос = 3;
    h.записать(folder);
    forget();
    if (c.refuse) viewer.refuse("клип", "чат закрыт");
    const auto e = failure();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), c.kind);
    EXPECT_EQ(e->what(), c.text);
    h = Ход::прочитать(folder);
    EXPECT_FALSE(h.ждём);
    // The refused pass had already moved the question to 4 before the viewer refused. The missing
    // clip is found before any number is taken, so it stays 3. Either way nothing is left waiting.
    EXPECT_EQ(h.вопрос, c.question);
    EXPECT_EQ(shown().size(), c.sent);
  }
}

// Paid calls that ended runs had out (a fal submission, a spoken line) are
// booked when the next run starts, under the reservation: while another
// holds it (a live submission with its record) nothing is touched.
TEST_F(Run, ARunBooksWhatEndedRunsLeftOnceTheReservationIsFree) {
  namespace fal = dedivu_duze::fal;
  namespace spend = dedivu_duze::spend;
  scenario.shots = {shot(2), shot(3)};
  at(Этап::Оживление, Режим::Вручную);
  const fal::Pending clip{"m/clip", spend::Source::Video, "кадр", 0.56, 1000};
  const fal::Pending line{"eleven_multilingual_v2", spend::Source::Video, "озвучка", 0.001, 1001, "elevenlabs"};
  const fs::path dir = fal::tickets_dir(state);
  // Two tickets as an ended process leaves them, one for fal and one for the spoken line, at times
  // 1000 and 1001.
  write_file(dir / "1000-7-0.отправка", fal::to_text(clip));
  write_file(dir / "1001-7-0.отправка", fal::to_text(line));

  // Holding the reservation makes the runner's settling wait. It is an optional so that `reset()`
  // can release it while the runner blocks.
  std::optional<spend::Бронь> held(spend::замок(state));
  std::optional<Прогон> ran;
  std::thread runner([&] { ran = run(); });
  // Waits until a thread of this process is blocked on a file lock, i.e. the runner is waiting for
  // the reservation.
  ASSERT_TRUE(testsupport::eventually([] { return testsupport::blocked_on_flock(::getpid()); }));
  EXPECT_EQ(common::files::entries(dir).size(), 2u);
  EXPECT_TRUE(spend::since(spend::path(state), 0).empty());
  held.reset();
  runner.join();

  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->вид, Вид::Ждёт);
  auto booked = spend::since(spend::path(state), 0);
  // Sorting by time makes the check independent of the order in which tickets are booked.
  std::sort(booked.begin(), booked.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  EXPECT_EQ(booked, (std::vector<spend::Entry>{{1000, spend::Source::Video, "fal", "m/clip", 0.56, "кадр",
                                                spend::State::Unknown, std::nullopt},
                                               {1001, spend::Source::Video, "elevenlabs", "eleven_multilingual_v2",
                                                0.001, "озвучка", spend::State::Unknown, std::nullopt}}));
  // Each ticket file is removed once it is booked, so the run that follows books nothing twice
  // (checked below).
  EXPECT_TRUE(common::files::entries(dir).empty());
  EXPECT_EQ(run().вид, Вид::Ждёт);  // booked once
  EXPECT_EQ(spend::since(spend::path(state), 0).size(), 2u);
}

TEST_F(Run, UnattendedRunsToTheReelWithoutAQuestion) {
  scenario.shots = {shot(3), shot(4)};
  const video::Reel made = сразу(scenario, nullptr, root, "k-1", models, среда);
  // The reel lands in the folder named after the title, and its screen time is the scenario's 3 +
  // 4 = 7 s.
  EXPECT_EQ(made.file, folder / "ролик.mp4");
  EXPECT_EQ(made.screen_secs, 7u);
  Ход h = Ход::прочитать(folder);
  EXPECT_EQ(h.этап, Этап::Готово);
  // Question 0: the unattended path never asked anything.
  EXPECT_EQ(h.вопрос, 0u);
  EXPECT_EQ(h.принято, (std::vector<bool>{true, true}));
  EXPECT_EQ(fake.posts(), 4u);  // two stills, two clips

  // Left waiting at a question by a run by hand, it cannot go on alone.
  fs::remove_all(folder);
  // A shoot started by hand and left at acceptance makes `продолжить` end waiting, and `сразу`
  // turns that into Other.
  const fs::path started = начать(scenario, nullptr, root, Режим::Вручную, clock);
  h = Ход::прочитать(started);
  h.этап = Этап::Приёмка;
  for (std::size_t i = 0; i < 2; ++i) {
    write_file(clip(i), "mp4");
    h.дубли[i] = clip(i);
  }
  h.записать(started);
  try {
    сразу(scenario, nullptr, root, "k-1", models, среда);
    ADD_FAILURE() << "finished";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "съёмка остановилась на вопросе, хотя вопросов у неё нет");
  }
  // A blank key is refused as well, here with the shoot already in place.
  EXPECT_THROW(сразу(scenario, nullptr, root, "  ", models, среда), Error);
}

TEST_F(Run, ACorrectionWhileTheRunnerWaitsOnItsBatchIsKeptAndDrawn) {
  scenario.shots = {shot(3), shot(3)};
  Ход h = at(Этап::Опоры, Режим::Вручную);
  h.выбрано.assign(2, std::nullopt);
  h.записать(folder);
  // Keeps the first batch pending, so the runner is still waiting on it when the correction comes.
  fake.ready_after(1h);

  std::optional<Прогон> result;
  std::exception_ptr failed;
  std::thread runner([&] {
    try {
      result = run();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  // Every variant of the first batch is paid for, and the runner waits on them.
  const bool waiting = fake.requested("/requests/req-3/status");
  // If the runner never got that far, a dummy answer is used instead, so the thread is still
  // joined before any ASSERT can return; a joinable std::thread that is destroyed calls
  // std::terminate.
  const Ответ said = waiting ? поправка(root, "5f3a01bc", "  the roof at night  ", clock) : сказать("");
  // Lets the pending requests finish so that the runner can take up the correction.
  fake.ready_after(0ms);
  runner.join();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->вид, Вид::Ждёт);
  EXPECT_EQ(said, (Ответ{"Перерисовываю кадр 1 с поправкой", std::nullopt, folder}));

  h = Ход::прочитать(folder);
  EXPECT_EQ(h.поправки.at(0), "the roof at night");
  // Six variants: the three that were out are kept, and the correction adds three more.
  EXPECT_EQ(h.варианты.at(0).size(), 6u) << "the batch that was out is kept";
  EXPECT_FALSE(h.ещё);
  EXPECT_TRUE(h.ждём);
  const std::vector<Json> sent = bodies();
  ASSERT_EQ(sent.size(), 6u);
  const std::string correction = "Director's correction, follow it exactly: the roof at night";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the second batch, requests 4 to 6, carries the correction text.
    EXPECT_EQ(sent[i]["prompt"].get<std::string>().find(correction) != std::string::npos, i >= 3);
  }
  // The owner is shown the corrected batch.
  ASSERT_EQ(viewer.ops(), (std::vector<std::string>{"картинки", "спросить"}));
  // The owner is shown only the corrected variants, the fourth to sixth, followed by the question.
  EXPECT_EQ(viewer.calls()[0].files,
            (std::vector<fs::path>{h.варианты[0][3].файл, h.варианты[0][4].файл, h.варианты[0][5].файл}));
}

}  // namespace shoot_run_test
