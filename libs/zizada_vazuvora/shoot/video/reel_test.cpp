// The shared pieces of the reel steps: error texts, the slug, the runner lock,
// the waiting lock and ids, with a second process holding the locks.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.hpp"
#include "common/clock.hpp"
#include "common/fd.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"

namespace video_reel_test {

using namespace zizada_vazuvora;
using testsupport::TempDir;
using video::Error;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks each factory's kind and its full what() text. The Fal text comes from the fal client's
// own error, not from a format in Error.
TEST(Reel, ErrorTexts) {
  const struct {
    Error error;
    Error::Kind kind;
    std::string text;
  } cases[] = {
      {Error::no_key(), Error::Kind::NoKey, "ключ fal не задан — генерировать нечем"},
      {Error::no_shots(), Error::Kind::NoShots, "в сценарии нет кадров"},
      {Error::unfit("— а\n— б"), Error::Kind::Unfit, "сценарий не годится: — а\n— б"},
      {Error::fal(dedivu_duze::fal::Error::refused(422, "нет")), Error::Kind::Fal, "fal ответил 422: нет"},
      {Error::net("обрыв"), Error::Kind::Net, "сеть: обрыв"},
      {Error::ffmpeg("x"), Error::Kind::Ffmpeg, "ffmpeg не справился: x"},
      {Error::busy("video/кот"), Error::Kind::Busy,
       "ролик уже снимается другим процессом (video/кот). Дождитесь конца той съёмки — вторая в тот же каталог "
       "стёрла бы её кадры"},
      {Error::not_delivered("телеграм ответил 400"), Error::Kind::NotDelivered, "не доставлено: телеграм ответил 400"},
      {Error::other("как есть"), Error::Kind::Other, "как есть"},
      {Error::io("нет места"), Error::Kind::Io, "файловая система: нет места"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.what(), c.text);
  }
  // The fal client's error travels whole inside Fal.
  EXPECT_EQ(cases[3].error.fal_error()->status(), 422);
}

// Covers trimming that repeats until nothing changes, control characters (U+0085 among them)
// turned into spaces, and a 60-character cap counted in characters: 59 'z' plus "ёж" keeps "ё",
// which is two bytes.
TEST(Reel, Slug) {
  const struct {
    std::string title, slug;
  } cases[] = {
      {"Кот и море", "Кот и море"},
      {"...", "ролик"},
      {" \t\n ", "ролик"},
      {"", "ролик"},
      {" a/b: c? ", "a-b- c-"},
      {"\"*<>|\\", "------"},
      {". .x. .", "x"},  // trimmed until nothing changes
      {"a\x01"
       "b\u0085c",
       "a b c"},
      {std::string(100, 'z'), std::string(60, 'z')},
      {std::string(59, 'z') + "ёж", std::string(59, 'z') + "ё"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(video::slug(c.title), c.slug) << c.title;
  // Worlds share the map and keep their own fallback.
  EXPECT_EQ(world::slug("..."), "мир");
}

TEST(Reel, Summary) {
  script::Script s;
  s.title = "Кот и море";
  // Fields in aggregate order: file, notes, report, problems, then shots 6, took_secs 412 and
  // screen_secs 30. The head shows 30 before 412, which pins the order of the format arguments.
  video::Reel base{"video/кот/ролик.mp4", {}, {"кадр 1"}, {}, 6, 412, 30};
  const std::string head = "ролик «Кот и море»: 6 кадров, 30 с экранного времени, снято за 412 с — video/кот/ролик.mp4";
  const struct {
    std::vector<std::string> notes, problems;
    std::string tail;
  } cases[] = {
      {{}, {}, ""},
      {{"а", "б"}, {}, ". К сценарию: а; б"},
      {{}, {"голос: нет"}, ". Собран, но не готов: голос: нет"},
      {{"немой"}, {"голос: нет", "x"}, ". Собран, но не готов: голос: нет; x. К сценарию: немой"},
  };
  for (const auto& c : cases) {
    auto reel = base;
    reel.notes = c.notes;
    reel.problems = c.problems;
    EXPECT_EQ(video::summary(s, reel), head + c.tail);
  }
}

// The refusals of the scenario checks, each a line of one Unfit error; the
// world's heroes given by name alone.
TEST(Reel, AScenarioIsAcceptedOnlyWithoutRefusals) {
  // Builds a hook shot and a payoff shot around the given hero, so across the cases only the
  // hero's name and the shot count vary.
  auto two_shots = [](std::string hero) {
    script::Script s;
    s.title = "Кот и море";
    s.character = script::Character{std::move(hero), "tall", "coat"};
    for (auto beat : {script::Beat::hook, script::Beat::payoff}) {
      script::Shot shot;
      shot.beat = beat;
      shot.action = "she opens the door";
      s.shots.push_back(shot);
    }
    return s;
  };
  const std::string not_in_world =
      "героя «Ann» нет в мире: заведи карточку (virezov world character) и позови съёмку снова. Убирать героя из "
      "кадра, если он нужен по сюжету, нельзя — это будет другой ролик";
  // Dropping the payoff leaves a single shot, which adds the one-shot refusal to the missing-hero
  // one.
  auto one_shot = two_shots("Ann");
  one_shot.shots.pop_back();
  const struct {
    const char* why;
    script::Script script;
    std::vector<std::string> heroes;
    std::optional<std::string> unfit;  // the error's reasons
  } cases[] = {
      {"no world", two_shots("Ann"), {}, std::nullopt},
      {"the world's hero, by the same-hero rule", two_shots(" anna "), {"Anna"}, std::nullopt},
      {"a hero the world lacks", two_shots("Ann"), {"Anna", "Борис"}, "— " + not_in_world},
      {"two refusals, one a line",
       one_shot,
       {"Anna"},
       "— кадров всего 1 — это открытка, а не ролик: истории нужны хотя бы начало, поворот и развязка\n— " +
           not_in_world},
  };
  // A case either returns, and must then expect no refusal, or throws Unfit whose text is the
  // fixed prefix followed by the expected reasons.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      video::приёмка(c.script, c.heroes);
      EXPECT_FALSE(c.unfit) << "accepted";
    } catch (const Error& e) {
      ASSERT_TRUE(c.unfit) << e.what();
      EXPECT_EQ(e.kind(), Error::Kind::Unfit);
      EXPECT_EQ(e.what(), "сценарий не годится: " + *c.unfit);
    }
  }
}

// Pins the model identifiers and the variant count of 3.
TEST(Reel, ModelsAreTheShootsDefaults) {
  const auto m = video::Models::defaults();
  EXPECT_EQ(m.edit, "fal-ai/bytedance/seedream/v4/edit");
  EXPECT_EQ(m.text_to_image, "fal-ai/bytedance/seedream/v4/text-to-image");
  EXPECT_EQ(m.image_to_video, "fal-ai/kling-video/v3/pro/image-to-video");
  EXPECT_EQ(m.variants, 3u);
}

// A second process holding {dir}/{name} until it is killed or its input ends.
struct Holder {
  common::child::Child child;
  common::Fd in;
  std::string said;
};
// Starts the reel_helper binary with "hold", the folder and the name (plus "sleep" if asked) on
// piped stdin and stdout. It blocks until the helper prints its first line, so the lock is already
// held when this returns. Closing `in` ends the holder.
Holder hold(const fs::path& dir, const std::string& name, bool sleeper = false) {
  common::child::Command cmd;
  cmd.program = VIREZOV_BINARY_DIR "/tests/reel_helper";
  cmd.args = {"hold", dir.string(), name};
  if (sleeper) cmd.args.push_back("sleep");
  cmd.in = common::child::Stdio::Pipe;
  cmd.out = common::child::Stdio::Pipe;
  Holder h{common::child::spawn(cmd), {}, {}};
  h.in = h.child.take_stdin();
  common::Fd out = h.child.take_stdout();
  common::io::read_line(out.get(), h.said);
  return h;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(Reel, TheRunnerLockNeverWaits) {
  TempDir dir;
  const fs::path shoot = dir / "video/кот";
  fs::create_directories(shoot);
  {
    // The lock is held until the end of this block, which releases it before the second process
    // takes it.
    auto held = video::занять(shoot);
    // A second handle in this very process is refused too.
    try {
      video::занять(shoot);
      ADD_FAILURE() << "taken twice";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Busy);
      // Busy's detail is the folder as shown, here equal to its plain string.
      EXPECT_EQ(e.detail(), shoot.string());
    }
  }
  auto other = hold(shoot, ".снимается");
  ASSERT_EQ(other.said, "held");
  const auto start = std::chrono::steady_clock::now();
  try {
    video::занять(shoot);
    ADD_FAILURE() << "taken while another process holds it";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Busy);
    EXPECT_NE(std::string(e.what()).find("(" + shoot.string() + ")"), std::string::npos) << e.what();
  }
  // The refusal came back within 0.5 s, so taking the lock did not wait.
  EXPECT_LT(seconds_since(start), 0.5);
  // Closing the helper's stdin ends it, and waiting reaps it. After that the lock can be taken,
  // and the lock file stays in place as a regular file.
  other.in.reset();
  other.child.wait();
  EXPECT_NO_THROW(video::занять(shoot));
  EXPECT_TRUE(fs::is_regular_file(shoot / ".снимается"));

  // A folder that cannot hold the lock file is a file-system error.
  try {
    // The lock file cannot be created in a folder that does not exist, so this is Io, not Busy.
    video::занять(dir / "нет/такого");
    ADD_FAILURE() << "locked a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io) << e.what();
  }
}

// With a 1 s limit, the wait while another process holds the lock must last at least the limit and
// at most 1.6 s. It then ends in Busy whose detail is the folder.
TEST(Reel, WaitingForALockGivesUpAfterItsLimit) {
  TempDir dir;
  auto other = hold(dir.path(), ".ответ");
  ASSERT_EQ(other.said, "held");
  auto start = std::chrono::steady_clock::now();
  try {
    shoot::дождаться(dir.path(), ".ответ", 1s, common::Clock::system());
    ADD_FAILURE() << "taken while held";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Busy);
    EXPECT_EQ(e.detail(), dir.path().string());
  }
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 1.0);
  EXPECT_LE(waited, 1.6);

  other.in.reset();
  other.child.wait();
  // Once the holder is gone, the lock is taken in under 0.3 s and reports held().
  start = std::chrono::steady_clock::now();
  auto lock = shoot::дождаться(dir.path(), ".ответ", 1s, common::Clock::system());
  EXPECT_LT(seconds_since(start), 0.3);
  EXPECT_TRUE(lock.held());
}

TEST(Reel, ALockGoesWithItsHolderNotWithWhatTheHolderStarted) {
  TempDir dir;
  // The helper with "sleep" prints "held <pid>", where pid is a process it started; substr(5)
  // skips "held ".
  auto other = hold(dir.path(), ".рисуется", true);
  ASSERT_TRUE(other.said.starts_with("held ")) << other.said;
  const long sleeper = std::stol(other.said.substr(5));
  // Only the helper is killed, while the process it started is still running. Taking the lock at
  // once with a 0 s limit then shows that the lock was not inherited by the child.
  other.child.kill();
  ASSERT_TRUE(testsupport::running(sleeper));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(shoot::дождаться(dir.path(), ".рисуется", 0s, common::Clock::system()));
  EXPECT_LT(seconds_since(start), 0.3);
  ::kill(static_cast<pid_t>(sleeper), SIGKILL);
}

// Fixed keys pin exact values of номер; a fresh id from новый_номер must be 8 lowercase hex
// digits.
TEST(Reel, Ids) {
  EXPECT_EQ(shoot::номер("video/ролик:1700000000123456789:4242"), "420e0bf6");
  EXPECT_EQ(shoot::номер("video/t:180:1"), "00e89113");
  const std::string id = shoot::новый_номер("video/ролик", common::Clock::system());
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  common::ManualClock before_epoch(common::Clock::Wall{} - 5s);
  // A wall clock before the epoch gives 0, and the 900 ms fraction is dropped to whole seconds.
  EXPECT_EQ(shoot::сейчас(before_epoch), 0u);
  common::ManualClock later(common::Clock::Wall{} + 1700000000s + 900ms);
  EXPECT_EQ(shoot::сейчас(later), 1700000000u);
}

}  // namespace video_reel_test
