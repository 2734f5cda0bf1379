// The reel commands run as processes over a temporary installation, the way
// the agent calls them: what they print, what they refuse, and the detached
// runners they leave working against the fake fal queue and Bot API.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "common/clock.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "support/daemon.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/casting/run.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"
#include "zizada_vazuvora/shoot/start.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace commands_reel_test {

using namespace testsupport;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
namespace script = zizada_vazuvora::script;
namespace shoot = zizada_vazuvora::shoot;
namespace casting = zizada_vazuvora::casting;
namespace people = dedivu_duze::people;

const std::string kStale = R"({"agent":null,"show":"Эта кнопка уже не действует: съёмка ушла дальше"})";

// Two 3-second shots with captions to speak, nobody on screen.
const std::vector<std::string> kCaptions = {"Кот вышел на крышу", "и прыгнул"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The process that runs `reel-run {folder}` (or `cast-run`), when one does.
std::optional<pid_t> runner_of(std::string_view subcommand, const fs::path& folder) {
  const std::string wanted = std::string(subcommand) + '\0' + folder.string() + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline;
    try {
      cmdline = read_file(e.path() / "cmdline");
    } catch (const std::exception&) {
      continue;  // gone while listed
    }
    if (cmdline.ends_with(wanted)) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// The callback data of a message's buttons, row by row: of a message sent as
// JSON (a question) or as a form (a clip).
std::vector<std::string> buttons_of(const fakes::BotApi::Call& call) {
  std::vector<std::string> data;
  nlohmann::json markup;
  if (call.json.is_object() && call.json.contains("reply_markup")) markup = call.json.at("reply_markup");
  else if (!call.json.is_object() && call.has_part("reply_markup"))
    markup = nlohmann::json::parse(call.part("reply_markup").bytes);
  else return data;
  for (const auto& row : markup.at("inline_keyboard"))
    for (const auto& button : row) data.push_back(button.at("callback_data"));
  return data;
}

class ReelCommands : public testing::Test, protected testsupport::ReelServices {
 protected:
  ReelCommands() {
    secrets(kKeys);
    allow({{"101", "Гость", {people::Skill::Images}}, {"555", "Хозяин", {people::Skill::Video}}});
    write_file(scenario, script::pretty(testsupport::roof_scenario(kCaptions)));
  }

  void secrets(const std::string& text) const { write_file(at.state / "secrets.env", text); }
  void allow(std::vector<people::Person> list) const {
    auto settings = dedivu_duze::config::Config::load(at.state / "ambrel.json");
    settings.people.list = std::move(list);
    settings.save(at.state / "ambrel.json");
  }

  Env env() const { return ReelServices::env(at.env()); }
  testsupport::Run command(std::vector<std::string> args) const {
    args.insert(args.begin(), testsupport::virezov());
    return run(args, env());
  }

  // How long a detached runner may take to shoot and assemble a small reel:
  // a bound for a loaded machine under the sanitizers, not a wait.
  static constexpr auto runner_limit = std::chrono::seconds(180);

  // Waits until the runners of `folder` together wrote `count` lines to its log.
  ::testing::AssertionResult logged(const fs::path& folder, std::size_t count) const {
    const fs::path log = folder / "съёмка.log";
    if (eventually([&] { return fs::exists(log) && lines_of(read_file(log)).size() >= count; }, runner_limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "log: " << (fs::exists(log) ? read_file(log) : "(none)");
  }

  // Waits until the log of `folder` holds `text`.
  ::testing::AssertionResult log_holds(const fs::path& folder, const std::string& text) const {
    const fs::path log = folder / "съёмка.log";
    if (eventually([&] { return fs::exists(log) && read_file(log).find(text) != std::string::npos; }, runner_limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "log: " << (fs::exists(log) ? read_file(log) : "(none)");
  }

  // A manual shoot of two 3-second clips after question 4 (the animation's),
  // both shot from their chosen anchors, none accepted; the record as it was
  // written.
  shoot::Ход at_acceptance() {
    auto& clock = common::Clock::system();
    EXPECT_EQ(shoot::начать(testsupport::roof_scenario(kCaptions), nullptr, shoots, shoot::Режим::Вручную, clock),
              folder);
    auto h = shoot::Ход::прочитать(folder);
    h.этап = shoot::Этап::Приёмка;
    h.озвучено = true;
    h.вопрос = 4;
    for (std::size_t i = 0; i < 2; ++i) {
      const fs::path take = folder / "дубли" / fmt::format("{:02}.mp4", i + 1);
      lavfi(take, {"testsrc=size=108x192:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
      h.дубли[i] = take;
      h.выбрано[i] = shoot::Картинка{folder / "опоры" / fmt::format("{:02}-в1.jpg", i + 1),
                                     fmt::format("https://fal.media/anchor{}.jpg", i + 1)};
    }
    h.записать(folder);
    return h;
  }

  // Kills the runner `subcommand` of `dir` with SIGKILL and waits until it is gone.
  void kill_runner(std::string_view subcommand, const fs::path& dir) {
    const auto runner = runner_of(subcommand, dir);
    ASSERT_TRUE(runner) << "no runner of " << dir;
    EXPECT_EQ(::kill(*runner, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !running(*runner); }, runner_limit));
  }

  // The shoot at its acceptance pass, whose runner (started by `reel`) is
  // killed while the Bot API holds the sendVideo of clip `held` (from 0).
  shoot::Ход killed_while_clip_went_out(std::size_t held) {
    const auto h = at_acceptance();
    telegram.hold("sendVideo", held);
    EXPECT_EQ(command({"reel", scenario.string()}).status, 0);
    EXPECT_TRUE(telegram.wait_for("sendVideo", held + 1, runner_limit));
    kill_runner("reel-run", folder);
    telegram.release();
    return h;
  }
  shoot::Ход killed_while_clip_2_went_out() { return killed_while_clip_went_out(1); }

  // The voice-over ElevenLabs answers with, for shoots that reach their reel.
  void speak() {
    const fs::path voice = at.home / "voice.mp3";
    lavfi(voice, {"sine=frequency=440:duration=2", "-c:a", "libmp3lame"});
    speech.standing({200, read_file(voice), "audio/mpeg"});
  }

  // The owner's presses alone from here to the delivered reel: he waits for
  // each question to go out whole, then takes the first anchor variant, asks
  // for the animation and accepts every clip sent, each press through
  // `reel-answer` as the agent runs it. Fails when the shoot stops moving.
  ::testing::AssertionResult pressed_to_the_reel() {
    for (int round = 0; round < 12; ++round) {
      const bool settled = eventually(
          [&] {
            const auto h = shoot::Ход::прочитать(folder);
            return h.этап == shoot::Этап::Готово || (h.ждём && shoot::вопрос_ушёл(folder, h.id, h.вопрос));
          },
          runner_limit);
      if (!settled || !eventually([&] { return !runner_of("reel-run", folder); }, runner_limit))
        return ::testing::AssertionFailure() << "stopped; log: " << read_file(folder / "съёмка.log");
      const auto h = shoot::Ход::прочитать(folder);
      if (h.этап == shoot::Этап::Готово) return ::testing::AssertionSuccess();
      const std::string question = fmt::format("reel:{}:{}:", h.id, h.вопрос);
      std::vector<std::string> presses;
      for (const auto& call : telegram.calls())
        for (const auto& data : buttons_of(call)) {
          if (!data.starts_with(question)) continue;
          const std::string choice = data.substr(question.size());
          const bool wanted = h.этап == shoot::Этап::Приёмка ? choice.starts_with("ok")
                                                             : choice == "m" || choice == "1" || choice == "g";
          if (wanted && std::find(presses.begin(), presses.end(), data) == presses.end()) presses.push_back(data);
        }
      if (presses.empty()) return ::testing::AssertionFailure() << "no button of " << question;
      for (const auto& data : presses) {
        const auto pressed = command({"reel-answer", data});
        if (pressed.status != 0) return ::testing::AssertionFailure() << data << ": " << pressed.err;
      }
    }
    return ::testing::AssertionFailure() << "no reel after twelve questions";
  }

  // The reels that reached the Bot API: videos without buttons.
  std::size_t reels() const {
    std::size_t n = 0;
    for (const auto& call : telegram.calls("sendVideo")) n += !call.has_part("reply_markup");
    return n;
  }

  Installation at;
  fs::path scenario = at.home / "кот.json";
  fs::path shoots = at.data / "video";
  fs::path folder = shoots / zizada_vazuvora::video::slug("Кот на крыше");
};

TEST_F(ReelCommands, SamplePrintsWhateverElseIsGiven) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"reel", "--образец"}, {"reel", "нет.json", "--образец", "--world", "Нет", "--manual"}}) {
    auto r = command(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, script::образец() + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(shoots));
}

TEST_F(ReelCommands, RefusalsPrintTheirTextAndStartNothing) {
  const fs::path broken = at.home / "битый.json";
  const std::string broken_text = "{\n  \"title\": \"Кот\",\n  \"shots\": 5\n}";
  write_file(broken, broken_text);
  const auto fault = std::get<std::string>(script::parse(broken_text));
  const fs::path missing = at.home / "нет такого.json";
  std::optional<common::files::Lock> held;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    std::function<void()> before = [] {};
  };
  const std::vector<Case> cases = {
      {"no path", {"reel", "--manual"}, "нечего снимать: нужен файл сценария. Образец: virezov reel --образец"},
      {"blank path", {"reel", "  "}, "нечего снимать: нужен файл сценария. Образец: virezov reel --образец"},
      {"unreadable",
       {"reel", missing.string()},
       "сценарий " + missing.string() + " не прочитался: No such file or directory"},
      {"a folder",
       {"reel", at.home.path().string()},
       "сценарий " + at.home.path().string() + " не прочитался: Is a directory"},
      {"broken", {"reel", broken.string()}, fault},
      {"no world", {"reel", scenario.string(), "--world", "Дача"}, "мира «Дача» нет. Какие есть: virezov world list"},
      {"no key",
       {"reel", scenario.string()},
       "нет ключа fal — снимать нечем",
       [&] { secrets("TELEGRAM_BOT_TOKEN=42:owner\n"); }},
      {"a runner at work",
       {"reel", scenario.string(), "--auto"},
       "ролик «Кот на крыше» сейчас снимается — дождись его шага. Второй запуск не нужен: ролик и вопросы придут "
       "человеку сами",
       [&] {
         secrets("FAL_KEY=k-1\nTELEGRAM_BOT_TOKEN=42:owner\n");
         auto& clock = common::Clock::system();
         ASSERT_EQ(shoot::начать(testsupport::roof_scenario(kCaptions), nullptr, shoots, std::nullopt, clock), folder);
         held.emplace(shoot::дождаться(folder, ".снимается", 0s, clock));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto r = command(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  // Only the shoot made here for the last case exists, and no runner was started for it.
  EXPECT_EQ(shoot::ходы(shoots).size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "съёмка.log"));
  EXPECT_EQ(fal.calls().size(), 0u);
  EXPECT_EQ(telegram.calls().size(), 0u);
}

// The chain of a manual shoot: `reel` detaches a runner that puts the plot
// card to the person and exits; each press and correction records the
// answer and detaches the next runner.
TEST_F(ReelCommands, ManualShootRunsAsAChainOfDetachedRunners) {
  telegram.hold("sendMessage");
  auto started = command({"reel", scenario.string()});
  ASSERT_EQ(started.status, 0) << started.err;
  const fs::path log = folder / "съёмка.log";
  EXPECT_EQ(started.out,
            "карточка ролика «Кот на крыше» уходит человеку в телеграм. Дальше он ведёт съёмку кнопками: режим, "
            "опоры кадров, приёмка снятого. Ждать тебе нечего; правку сюжета или кадра он пришлёт тебе словами. Ход "
            "съёмки: " +
                log.string() + "\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(log) & 0777, 0666u & ~mask) << "made by the command, not private to the runner";

  // The runner outlived the command, in a process group of its own.
  ASSERT_TRUE(telegram.wait_for("sendMessage", 1, runner_limit));
  const auto runner = runner_of("reel-run", folder);
  ASSERT_TRUE(runner);
  EXPECT_EQ(getpgid(*runner), *runner);
  telegram.release();

  ASSERT_TRUE(logged(folder, 1));
  const auto card = telegram.calls("sendMessage").at(0).json;
  EXPECT_EQ(card.at("chat_id"), "555");
  std::string manual;
  for (const auto& row : card.at("reply_markup").at("inline_keyboard"))
    for (const auto& button : row)
      if (std::string data = button.at("callback_data"); data.ends_with(":m")) manual = data;
  ASSERT_THAT(manual, StartsWith("reel:"));
  const auto h = shoot::Ход::прочитать(folder);
  EXPECT_EQ(read_file(log), shoot::сводка(h) + "\n");

  auto pressed = command({"reel-answer", "callback_data: " + manual});
  EXPECT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, R"({"agent":null,"show":"Снимаю по шагам. Пришлю варианты опоры первого кадра"})"
                         "\n");
  ASSERT_TRUE(telegram.wait_for("sendMediaGroup", 1, runner_limit));
  ASSERT_TRUE(logged(folder, 2));
  const auto paid = fal.posts();
  EXPECT_EQ(paid, 3u) << "three variants of the first anchor";

  auto again = command({"reel-answer", manual});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kStale + "\n");

  auto fixed = command({"reel-fix", "  " + h.id + " ", "warmer light"});
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(fixed.out, "Перерисовываю кадр 1 с поправкой\n");
  ASSERT_TRUE(telegram.wait_for("sendMediaGroup", 2, runner_limit));
  ASSERT_TRUE(logged(folder, 3));
  EXPECT_EQ(fal.posts(), paid + 3);
  // Two runners after the first: the stale press started none.
  EXPECT_EQ(lines_of(read_file(log)).size(), 3u) << read_file(log);
  EXPECT_EQ(shoot::Ход::прочитать(folder).поправки.at(0), "warmer light");
}

// A scenario's title is outside text: `reel`, its runner's log, a refusal
// while the shoot runs and `reel-status` print it with its control characters
// escaped, so it can neither cut a line nor drive the terminal.
TEST_F(ReelCommands, AHostileTitleIsPrintedEscaped) {
  const std::string title = std::string("Кот\x1b[2J") + '\0' +
                            "\xC2\x9B"
                            "31m на\r\nкрыше";
  const std::string shown = "Кот\\u{1b}[2J\\0\\u{9b}31m на\\r\\nкрыше";
  auto bare = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) {
                          const auto u = static_cast<unsigned char>(c);
                          return u != '\n' && (u < 0x20 || u == 0x7F);
                        }) &&
           text.find("\xC2\x9B") == std::string::npos;
  };
  script::Script titled = testsupport::roof_scenario(kCaptions);
  titled.title = title;
  write_file(scenario, script::pretty(titled));
  const fs::path hostile = shoots / zizada_vazuvora::video::slug(title);

  telegram.hold("sendMessage");
  auto started = command({"reel", scenario.string()});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(bare(started.out)) << started.out;
  EXPECT_THAT(started.out, StartsWith("карточка ролика «" + shown + "» уходит человеку в телеграм."));

  // While the runner holds the shoot, a second start is refused by name.
  ASSERT_TRUE(telegram.wait_for("sendMessage", 1, runner_limit));
  auto busy = command({"reel", scenario.string()});
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(bare(busy.err)) << busy.err;
  EXPECT_THAT(busy.err, StartsWith("Error: ролик «" + shown + "» сейчас снимается"));
  telegram.release();

  ASSERT_TRUE(logged(hostile, 1));
  const std::string log = read_file(hostile / "съёмка.log");
  EXPECT_TRUE(bare(log)) << log;
  EXPECT_THAT(log, StartsWith("«" + shown + "» ["));
  EXPECT_EQ(lines_of(log).size(), 1u) << log;

  auto status = command({"reel-status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(bare(status.out)) << status.out;
  EXPECT_THAT(status.out, StartsWith("«" + shown + "» ["));
  EXPECT_EQ(lines_of(status.out).size(), 1u) << status.out;
}

TEST_F(ReelCommands, StatusListsTenNewestShootsThenActiveCastings) {
  EXPECT_EQ(command({"reel-status"}).out, "съёмок нет\n");

  // Castings alone: only the one still waiting for a person is listed.
  const auto world = zizada_vazuvora::world::World::open(at.data / "миры", "Дача");
  std::string castings;
  for (auto [id, step] : {std::pair{"h0000001", casting::Шаг::Лист}, std::pair{"h0000002", casting::Шаг::Утверждён}}) {
    casting::Кастинг к{.id = id, .мир = "Дача", .герой = "Anna", .шаг = step, .начато = 100};
    const auto dir = casting::папка(world.dir, к.герой, id);
    fs::create_directories(dir);
    к.записать(dir);
    if (casting::активен(step)) castings += casting::сводка(к) + " — журнал: " + (dir / "съёмка.log").string() + "\n";
  }
  EXPECT_EQ(command({"reel-status"}).out, castings);

  // Twelve shoots, started a second apart: the ten newest come first.
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    shoot::Ход h{.id = fmt::format("0000000{:x}", i), .название = fmt::format("Ролик {}", i), .начато = 1000 + i};
    if (i == 0) h.этап = shoot::Этап::Готово;
    const auto dir = shoots / fmt::format("r{}", i);
    fs::create_directories(dir);
    h.записать(dir);
    expected.insert(expected.begin(), shoot::сводка(h) + " — журнал: " + (dir / "съёмка.log").string());
  }
  expected.resize(10);
  auto r = command({"reel-status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{}\n", fmt::join(expected, "\n")) + castings);
}

// A runner that fails tells the owner, or says on its output that it could
// not; either way it ends with the error and status 1, and pays nothing.
TEST_F(ReelCommands, FailingRunnerTellsTheOwnerAndEndsWithItsError) {
  auto world = zizada_vazuvora::world::World::open(at.data / "миры", "Дача");
  auto& system = common::Clock::system();
  const auto dir = shoot::начать(testsupport::roof_scenario(kCaptions), &world, shoots, shoot::Режим::Сам, system);
  fs::remove_all(world.dir);

  auto gone = command({"reel-run", dir.string()});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "Error: мира «Дача» нет\n");
  ASSERT_EQ(telegram.calls().size(), 1u);
  EXPECT_THAT(telegram.calls()[0].json.at("text").get<std::string>(), StartsWith("Ролик не снялся: мира «Дача» нет"));

  allow({{"101", "Гость", {people::Skill::Images}}});
  zizada_vazuvora::world::World::open(at.data / "миры", "Дача");
  auto nobody = command({"reel-run", dir.string()});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.out, "и сообщить об этом не вышло: некому отправить: в списке нет никого с роликами\n");
  EXPECT_EQ(nobody.err, "Error: некому отправить: в списке нет никого с роликами\n");
  EXPECT_EQ(telegram.calls().size(), 1u);
  EXPECT_EQ(fal.calls().size(), 0u);
}

// Buttons and corrections whose id starts with "h" belong to a hero casting:
// they reach its record, and the runner they start is `cast-run`.
TEST_F(ReelCommands, CastingButtonsAndCorrectionsGoToTheCasting) {
  auto world = zizada_vazuvora::world::World::open(at.data / "миры", "Дача");
  world.add_character({.name = "Anna", .appearance = "рыжая", .wardrobe = "плащ"});
  const auto dir = casting::начать(world, "Anna", "", false, common::Clock::system());

  auto ran = command({"cast-run", dir.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const auto к = casting::Кастинг::прочитать(dir);
  EXPECT_EQ(ran.out, casting::сводка(к) + "\n");
  EXPECT_TRUE(к.ждём);
  ASSERT_EQ(telegram.calls("sendMediaGroup").size(), 1u);

  auto fixed = command({"reel-fix", " " + к.id + " ", "freckles"});
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(fixed.out, "Перерисовываю портрет «Anna» с поправкой\n");
  ASSERT_TRUE(logged(dir, 1));
  EXPECT_EQ(casting::Кастинг::прочитать(dir).поправка, "freckles");
  ASSERT_EQ(telegram.calls("sendMediaGroup").size(), 2u);

  const auto question = telegram.calls("sendMessage").back().json;
  const std::string first = question.at("reply_markup").at("inline_keyboard").at(0).at(0).at("callback_data");
  ASSERT_THAT(first, StartsWith("reel:" + к.id + ":"));
  auto pressed = command({"reel-answer", first});
  EXPECT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_THAT(pressed.out, StartsWith(R"({"agent":null,"show":"Беру вариант )"));
  ASSERT_TRUE(logged(dir, 2));
  EXPECT_EQ(casting::Кастинг::прочитать(dir).шаг, casting::Шаг::Лист);
  EXPECT_FALSE(fs::exists(shoots)) << "nothing went to the shoots";
}

// The reel without stops: one detached runner from the plot to the reel in
// the owner's chat, which ffprobe reads as what the scenario asked for.
TEST_F(ReelCommands, AutoShootDeliversTheReelFromOneRunner) {
  const fs::path log = folder / "съёмка.log";
  const fs::path voice = at.home / "voice.mp3";
  lavfi(voice, {"sine=frequency=440:duration=2", "-c:a", "libmp3lame"});
  speech.standing({200, read_file(voice), "audio/mpeg"});
  auto started = command({"reel", scenario.string(), "--auto"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out,
            "съёмка ролика «Кот на крыше» ушла в работу. Ждать не нужно: готовый ролик Ambrel пришлёт человеку в "
            "телеграм сама, неудачу — тоже сообщением. Ход съёмки: " +
                log.string() + "\n");

  ASSERT_TRUE(log_holds(folder, "ролик отправлен в телеграм\n"));
  EXPECT_THAT(read_file(log), testing::EndsWith("\nролик отправлен в телеграм\n"));
  const auto videos = telegram.calls("sendVideo");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0].part("chat_id").bytes, "555");
  const auto& video = videos[0].part("video");
  ASSERT_FALSE(video.bytes.empty()) << "a small reel is kept whole: " << video.size << " bytes";
  const fs::path sent = at.home / "sent.mp4";
  write_file(sent, video.bytes);
  const auto probed = probe(sent);
  bool picture = false, sound = false;
  for (const auto& s : probed.at("streams")) {
    if (s.at("codec_type") == "video") {
      picture = true;
      EXPECT_EQ(s.at("width"), 1080);
      EXPECT_EQ(s.at("height"), 1920);
    }
    if (s.at("codec_type") == "audio" && s.at("codec_name") == "aac") sound = true;
  }
  EXPECT_TRUE(picture && sound) << probed.dump();
  EXPECT_NEAR(seconds_of(probed), 6.0, 0.25);
  EXPECT_EQ(telegram.calls("sendDocument").size(), 0u);

  // A second runner of the shoot (two quick starts, or one started by hand
  // beside it) finds the reel made: it ends with its error and tells the
  // owner nothing, who has the reel.
  ASSERT_TRUE(eventually([&] { return !runner_of("reel-run", folder); }, runner_limit));
  auto second = command({"reel-run", folder.string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: ролик «Кот на крыше» уже снят: " + (folder / "ролик.mp4").string() + "\n");
  EXPECT_EQ(telegram.calls("sendMessage").size(), 0u);
  EXPECT_EQ(telegram.calls("sendVideo").size(), 1u);
}

// A reel the owner's chat refused is reported to the owner as the runner's
// failure; the next `reel` of the same scenario sends the reel already made,
// paying for nothing again.
TEST_F(ReelCommands, UndeliveredReelIsSentByTheNextRunWithoutPayingAgain) {
  telegram.always("sendVideo", fakes::BotApi::refusal(400, "Bad Request: wrong file"));
  telegram.always("sendDocument", fakes::BotApi::refusal(400, "Bad Request: too big"));
  ASSERT_EQ(command({"reel", scenario.string(), "--auto"}).status, 0);
  ASSERT_TRUE(telegram.wait_for("sendMessage", 1, runner_limit));
  const std::string notice = telegram.calls("sendMessage").at(0).json.at("text");
  EXPECT_THAT(notice, StartsWith("Ролик не снялся: не доставлено: "));
  EXPECT_THAT(notice, HasSubstr("Файл лежит здесь: "));
  ASSERT_TRUE(log_holds(folder, "Error: не доставлено: "));
  const auto paid = fal.posts();
  ASSERT_GT(paid, 0u);
  // The next start finds the shoot free only once that runner has ended.
  ASSERT_TRUE(eventually([&] { return !runner_of("reel-run", folder); }, runner_limit));

  telegram.always("sendVideo", {});
  const auto lines = lines_of(read_file(folder / "съёмка.log")).size();
  auto again = command({"reel", scenario.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_TRUE(log_holds(folder, "ролик отправлен в телеграм\n"));
  EXPECT_GT(lines_of(read_file(folder / "съёмка.log")).size(), lines);
  EXPECT_EQ(telegram.calls("sendVideo").size(), 2u) << "one refused, one taken";
  EXPECT_EQ(fal.posts(), paid);
}

// A reel assembled without its voice is delivered, and the runner still
// fails: the order was not carried out whole. The reel's caption says so, and
// no failure notice follows it.
TEST_F(ReelCommands, ReelWithProblemsIsSentAndTheRunFails) {
  speech.standing({500, R"({"detail":"down"})"});
  ASSERT_EQ(command({"reel", scenario.string(), "--auto"}).status, 0);
  ASSERT_TRUE(log_holds(folder, "\nError: "));
  const auto text = read_file(folder / "съёмка.log");
  EXPECT_THAT(text, HasSubstr("ролик отправлен в телеграм\nError: ролик отправлен, но заказ выполнен не полностью: "));
  const auto videos = telegram.calls("sendVideo");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_THAT(videos[0].part("caption").bytes, StartsWith("Кот на крыше — собран, но не готов: голос: "));
  // The error line is printed after the notice would have gone.
  EXPECT_EQ(telegram.calls("sendMessage").size(), 0u);
}

// A runner killed while its acceptance clips went out (the second one held
// by the Bot API) leaves the shoot waiting on buttons the owner never got;
// a plain `reel-run` sends every clip again under the same question number,
// and a button of the first sending still counts.
TEST_F(ReelCommands, AShootKilledWhileItsClipsWentOutSendsThemAgain) {
  killed_while_clip_2_went_out();
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(shoot::Ход::прочитать(folder).ждём);

  auto again = command({"reel-run", folder.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto waiting = shoot::Ход::прочитать(folder);
  EXPECT_EQ(waiting.вопрос, 5u);
  EXPECT_EQ(again.out, "вопрос 5 ушёл не весь — задаю его снова\n" + shoot::сводка(waiting) + "\n");

  const auto videos = telegram.calls("sendVideo");
  ASSERT_EQ(videos.size(), 4u);
  auto buttons = [&](std::size_t call) { return buttons_of(videos[call]); };
  const std::string q = "reel:" + waiting.id + ":5:";
  const std::vector<std::string> first{q + "ok1", q + "re1"}, second{q + "ok2", q + "re2"};
  EXPECT_EQ(buttons(0), first);
  EXPECT_EQ(buttons(1), second) << "held when the runner was killed";
  EXPECT_EQ(buttons(2), first);
  EXPECT_EQ(buttons(3), second);

  auto pressed = command({"reel-answer", buttons(0).at(0)});
  EXPECT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, R"({"agent":null,"show":"Кадр 1 принят. Ждут решения: 2"})"
                         "\n");
}

// The same stop, and the owner answers with the clip he has: his press
// starts the runner that sends him clip 2 again, and his press on that one
// gets him the reel, with no command started by hand and nothing paid.
TEST_F(ReelCommands, AShootKilledWhileItsClipsWentOutIsFinishedByThePressesAlone) {
  speak();
  const auto h = killed_while_clip_2_went_out();
  ASSERT_FALSE(HasFailure());

  const std::string q = "reel:" + h.id + ":5:";
  auto pressed = command({"reel-answer", q + "ok1"});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, R"({"agent":null,"show":"Кадр 1 принят. Ждут решения: 2"})"
                         "\n");
  ASSERT_TRUE(telegram.wait_for("sendVideo", 3, runner_limit));
  ASSERT_TRUE(log_holds(folder, "вопрос 5 ушёл не весь — задаю его снова\n"));
  ASSERT_TRUE(eventually([&] { return !runner_of("reel-run", folder); }, runner_limit));
  auto videos = telegram.calls("sendVideo");
  ASSERT_EQ(videos.size(), 3u) << "clip 2 alone";
  EXPECT_THAT(videos[2].part("caption").bytes, StartsWith("Кадр 2 из 2"));
  EXPECT_EQ(buttons_of(videos[2]), (std::vector<std::string>{q + "ok2", q + "re2"}));

  pressed = command({"reel-answer", q + "ok2"});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, R"({"agent":null,"show":"Все кадры приняты — монтирую и озвучиваю"})"
                         "\n");
  ASSERT_TRUE(log_holds(folder, "ролик отправлен в телеграм\n"));
  ASSERT_TRUE(eventually([&] { return !runner_of("reel-run", folder); }, runner_limit));
  videos = telegram.calls("sendVideo");
  ASSERT_EQ(videos.size(), 4u);
  EXPECT_FALSE(videos[3].has_part("reply_markup")) << "the reel";
  EXPECT_EQ(shoot::Ход::прочитать(folder).этап, shoot::Этап::Готово);
  EXPECT_EQ(telegram.calls("sendMessage").size(), 0u);
  EXPECT_EQ(fal.posts(), 0u);
}

// A runner killed at each point of a question's sends leaves the shoot where
// no button the owner has can be answered: the record waits on a question he
// never got, or works on a step nobody works on. His next press, even of an
// old button, is turned away with the text it always had and starts the
// runner that goes on from there; his presses alone then bring the reel, and
// nothing is paid twice.
TEST_F(ReelCommands, AShootKilledBeforeItsAnchorQuestionWentOutIsMovedByAnOldButton) {
  speak();
  ASSERT_EQ(command({"reel", scenario.string()}).status, 0);
  ASSERT_TRUE(
      eventually([&] { return shoot::вопрос_ушёл(folder, shoot::Ход::прочитать(folder).id, 1); }, runner_limit));
  ASSERT_TRUE(eventually([&] { return !runner_of("reel-run", folder); }, runner_limit));
  const std::string card = "reel:" + shoot::Ход::прочитать(folder).id + ":1:m";

  // The first anchor's album goes out, its question is held, and its runner dies.
  telegram.hold("sendMessage");
  ASSERT_EQ(command({"reel-answer", card}).status, 0);
  ASSERT_TRUE(telegram.wait_for("sendMediaGroup", 1, runner_limit));
  ASSERT_TRUE(telegram.wait_for("sendMessage", 2, runner_limit));
  kill_runner("reel-run", folder);
  telegram.release();
  ASSERT_FALSE(HasFailure());

  auto pressed = command({"reel-answer", card});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, kStale + "\n");
  ASSERT_TRUE(pressed_to_the_reel());
  EXPECT_THAT(read_file(folder / "съёмка.log"), HasSubstr("вопрос 2 ушёл не весь — задаю его снова\n"));
  EXPECT_EQ(reels(), 1u);
  EXPECT_EQ(fal.posts(), 8u) << "three variants of each anchor and two clips, each paid once";
  EXPECT_EQ(telegram.calls("sendMessage").size(), 5u) << "the card, three questions (one twice), no failure notice";
}

// Killed twice: before clip 1 of the acceptance pass went out, then before
// the reel did. Each time a button the owner already had moves it on.
TEST_F(ReelCommands, AShootKilledBeforeItsClipsThenItsReelWentOutIsMovedByOldButtons) {
  speak();
  const auto h = killed_while_clip_went_out(0);
  ASSERT_FALSE(HasFailure());
  // The owner has the animation's question only.
  auto pressed = command({"reel-answer", "reel:" + h.id + ":4:g"});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, kStale + "\n");
  ASSERT_TRUE(eventually([&] { return shoot::вопрос_ушёл(folder, h.id, 5); }, runner_limit));
  ASSERT_TRUE(eventually([&] { return !runner_of("reel-run", folder); }, runner_limit));
  EXPECT_EQ(telegram.calls("sendVideo").size(), 3u) << "clip 1 held, then both clips";

  telegram.hold("sendVideo");
  for (const char* clip : {"ok1", "ok2"}) ASSERT_EQ(command({"reel-answer", shoot::кнопка(h.id, 5, clip)}).status, 0);
  ASSERT_TRUE(telegram.wait_for("sendVideo", 4, runner_limit));
  kill_runner("reel-run", folder);
  telegram.release();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(shoot::Ход::прочитать(folder).этап, shoot::Этап::Монтаж);

  pressed = command({"reel-answer", shoot::кнопка(h.id, 5, "ok2")});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, R"({"agent":null,"show":"Идёт работа над прошлым шагом — пришлю, как будет готово"})"
                         "\n");
  ASSERT_TRUE(pressed_to_the_reel());
  EXPECT_EQ(telegram.calls("sendVideo").size(), 5u);
  EXPECT_EQ(reels(), 2u) << "the one its runner died sending, then the one delivered";
  EXPECT_EQ(fal.posts(), 0u);
  EXPECT_EQ(telegram.calls("sendMessage").size(), 0u);
}

// The casting's runner dies while its sheet goes out; the owner presses a
// portrait button he still has and gets the sheet to approve.
TEST_F(ReelCommands, ACastingKilledBeforeItsSheetWentOutIsMovedByAnOldButton) {
  auto world = zizada_vazuvora::world::World::open(at.data / "миры", "Дача");
  world.add_character({.name = "Anna", .appearance = "рыжая", .wardrobe = "плащ"});
  const auto dir = casting::начать(world, "Anna", "", false, common::Clock::system());
  ASSERT_EQ(command({"cast-run", dir.string()}).status, 0);
  const auto к = casting::Кастинг::прочитать(dir);
  const std::string portrait = fmt::format("reel:{}:{}:", к.id, к.вопрос);

  telegram.hold("sendPhoto");
  auto pressed = command({"reel-answer", portrait + "1"});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  ASSERT_TRUE(telegram.wait_for("sendPhoto", 1, runner_limit));
  kill_runner("cast-run", dir);
  telegram.release();
  ASSERT_FALSE(HasFailure());

  pressed = command({"reel-answer", portrait + "2"});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, R"({"agent":null,"show":"Рисую — пришлю, как будет готово"})"
                         "\n");
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = casting::Кастинг::прочитать(dir);
        return now.ждём && now.вопрос == к.вопрос + 1 && shoot::вопрос_ушёл(dir, now.id, now.вопрос);
      },
      runner_limit));
  ASSERT_TRUE(eventually([&] { return !runner_of("cast-run", dir); }, runner_limit));
  EXPECT_EQ(telegram.calls("sendPhoto").size(), 2u);
  pressed = command({"reel-answer", fmt::format("reel:{}:{}:ok", к.id, к.вопрос + 1)});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_THAT(pressed.out, HasSubstr("Герой «Anna» утверждён"));
  EXPECT_EQ(casting::Кастинг::прочитать(dir).шаг, casting::Шаг::Утверждён);
  EXPECT_EQ(fal.posts(), 4u) << "three portraits and one sheet, each paid once";
}

// Telegram throttles clip 2 of an acceptance pass; the owner presses
// "Переснять" on clip 1, and the runner his press started gives up on the
// lock of the throttled one (on a driven clock, in this process). Then the
// throttled runner dies: his next press starts the runner that shoots clip 1
// again and asks anew, and his presses bring the reel.
TEST_F(ReelCommands, AShootWhoseThrottledRunnerDiedAfterAnAnswerIsMovedByTheNextPress) {
  speak();
  const auto h = at_acceptance();
  telegram.answer("sendVideo", {});
  telegram.answer("sendVideo", fakes::BotApi::throttled(60));
  ASSERT_EQ(command({"reel", scenario.string()}).status, 0);
  ASSERT_TRUE(telegram.wait_for("sendVideo", 2, runner_limit));

  common::ManualClock clock;
  testsupport::EnvGuard keychain{"VIREZOV_KEYCHAIN_FILE", (at.home / "keychain").string()};
  testsupport::EnvGuard keychain_mode{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  const auto retake = shoot::ответ(shoots, shoot::кнопка(h.id, 5, "re1"), clock);
  EXPECT_EQ(retake.show, "Переснимаю кадр 1");
  ASSERT_EQ(retake.dir, folder);
  auto paths = dedivu_duze::context::Paths::with(at.home.path(), at.state.path(), at.data.path());
  dedivu_duze::context::Context context{paths,
                                        clock,
                                        dedivu_duze::net::Http{std::nullopt, paths.settings_file()},
                                        std::nullopt,
                                        dedivu_duze::context::Services::nowhere(),
                                        std::nullopt};
  point(context.services);
  const auto settings = dedivu_duze::config::Config::load(at.state / "ambrel.json");
  std::string gave_up;
  try {
    virezov::reel_run(settings, context, folder);
  } catch (const std::exception& e) {
    gave_up = e.what();
  }
  EXPECT_EQ(gave_up, zizada_vazuvora::video::Error::busy(folder).what());

  kill_runner("reel-run", folder);
  ASSERT_FALSE(HasFailure());
  auto pressed = command({"reel-answer", shoot::кнопка(h.id, 5, "re1")});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, R"({"agent":null,"show":"Идёт работа над прошлым шагом — пришлю, как будет готово"})"
                         "\n");
  ASSERT_TRUE(pressed_to_the_reel());
  EXPECT_EQ(shoot::Ход::прочитать(folder).вопрос, 6u);
  EXPECT_EQ(telegram.calls("sendVideo").size(), 5u) << "clip 1, clip 2 throttled, both again, the reel";
  EXPECT_EQ(reels(), 1u);
  EXPECT_EQ(fal.posts(), 1u) << "clip 1 shot again, once";
  EXPECT_EQ(telegram.calls("sendMessage").size(), 0u);
}

}  // namespace commands_reel_test
