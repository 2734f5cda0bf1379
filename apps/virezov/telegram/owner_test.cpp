// The owner target against the fake Bot API: where the token and the chat come
// from, what each viewer operation sends, and what a 50 MiB reel costs in memory.
#include "telegram/owner.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/telegram/sender.hpp"
#include "dispatch.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/casting/run.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/start.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace virezov {
namespace telegram_owner_test {

namespace fs = std::filesystem;
namespace people = dedivu_duze::people;
using dedivu_duze::config::Config;
using fakes::BotApi;
using testsupport::thrown;
using nlohmann::json;
using testing::ElementsAre;

// A home and state folder of their own (handed to the calls), a keychain
// stand-in of their own, and the owner's Telegram pointed at the fake.
struct Owner {
  testsupport::TempDir dir;
  fs::path home = dir / "home";
  // The command's context: home, state and data in `dir`, and HTTP clients
  // that read the settings file of that state folder.
  dedivu_duze::context::Context context = dedivu_duze::context::Context::under(dir.path(), common::Clock::system());
  const dedivu_duze::context::Paths& paths = context.paths;
  fs::path runtime_settings = home / ".openvrisk-ambrel" / "openvrisk.json";
  testsupport::EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  testsupport::EnvGuard keychain_mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  BotApi fake;

  Owner() { context.services.telegram = fake.endpoint(); }

  void runtime_says(const std::string& text) const { testsupport::write_file(runtime_settings, text); }
  static std::string with_token(const json& token) {
    return json{{"channels", {{"telegram", {{"botToken", token}, {"enabled", true}}}}}}.dump();
  }
};

Config with_people(std::vector<people::Person> list) {
  Config c = Config::defaults();
  c.people.list = std::move(list);
  return c;
}

const people::Person kOwner{"555", "Хозяин", {people::Skill::Video}};

TEST(OwnerToken, RuntimeChannelFirstThenTheSecret) {
  struct Case {
    std::string name;
    std::optional<std::string> runtime;  // the runtime's settings file, when there is one
    std::optional<std::string> secret;
    std::string token;  // empty: "нет токена бота"
  };
  const Case cases[] = {
      {"no runtime file, the secret", std::nullopt, "1:secret", "1:secret"},
      {"the runtime's token wins", Owner::with_token("2:runtime"), "1:secret", "2:runtime"},
      {"kept with its spaces", Owner::with_token("  2:runtime "), "1:secret", "  2:runtime "},
      {"a placeholder is no token", Owner::with_token("__TELEGRAM_TOKEN__"), "1:secret", "1:secret"},
      {"\"__x\"", Owner::with_token("__x"), "1:secret", "1:secret"},
      {"blank", Owner::with_token(" \t "), "1:secret", "1:secret"},
      {"not a string", Owner::with_token(12345), "1:secret", "1:secret"},
      {"no such key", R"({"channels":{"telegram":{}}})", "1:secret", "1:secret"},
      {"channels not an object", R"({"channels":[1]})", "1:secret", "1:secret"},
      {"not JSON", "{ broken", "1:secret", "1:secret"},
      {"with a byte-order mark", "\xEF\xBB\xBF" + Owner::with_token("2:bom"), std::nullopt, "2:bom"},
      {"neither", std::nullopt, std::nullopt, ""},
      {"only a placeholder", Owner::with_token("__x"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner o;
    if (c.runtime) o.runtime_says(*c.runtime);
    if (c.secret) dedivu_duze::secrets::set(o.dir / "state", "TELEGRAM_BOT_TOKEN", *c.secret);
    if (c.token.empty()) {
      EXPECT_EQ(thrown([&] { токен_хозяина(o.paths); }), "нет токена бота");
    } else {
      EXPECT_EQ(токен_хозяина(o.paths), c.token);
    }
  }
}

TEST(OwnerToken, AFailingSecretStoreIsSaid) {
  Owner o;
  testsupport::EnvGuard refuse{"VIREZOV_KEYCHAIN_MODE", "refuse"};
  std::string text = thrown([&] { токен_хозяина(o.paths); }).value_or("");
  EXPECT_NE(text, "нет токена бота");
  EXPECT_FALSE(text.empty());
}

TEST(OwnerTarget, TheChatIsTheFirstPersonWhoMayReceiveReels) {
  Owner o;
  dedivu_duze::secrets::set(o.dir / "state", "TELEGRAM_BOT_TOKEN", "1:secret");
  Config listed = with_people({{"101", "А", {people::Skill::Chat, people::Skill::Text}},
                               {"202", "Б", {people::Skill::Video}},
                               {"303", "В", {people::Skill::Video, people::Skill::Meetings}}});
  EXPECT_EQ(Телеграм::хозяина(listed, o.context).chat(), "202");

  Config allow_list = Config::defaults();
  allow_list.telegram_allow_from = {"111", "222"};
  EXPECT_EQ(Телеграм::хозяина(allow_list, o.context).chat(), "111");

  Config nobody = with_people({{"101", "А", {people::Skill::Chat}}});
  EXPECT_EQ(thrown([&] { Телеграм::хозяина(nobody, o.context); }), "некому отправить: в списке нет никого с роликами");
  EXPECT_EQ(thrown([&] { Телеграм::хозяина(Config::defaults(), o.context); }),
            "некому отправить: в списке нет никого с роликами");
}

TEST(OwnerTarget, TheTokenErrorComesBeforeTheChatError) {
  Owner o;
  Config nobody = with_people({{"101", "А", {people::Skill::Chat}}});
  EXPECT_EQ(thrown([&] { Телеграм::хозяина(nobody, o.context); }), "нет токена бота");
  EXPECT_EQ(thrown([&] { сообщить(nobody, o.context, "x"); }), "нет токена бота");
  EXPECT_TRUE(o.fake.calls().empty());
}

TEST(OwnerTarget, EveryViewerOperationReachesTheOwnersChat) {
  Owner o;
  o.runtime_says(Owner::with_token("7:owner"));
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
    testsupport::write_file(o.dir / name, std::string("jpeg ") + name);
  testsupport::write_file(o.dir / "clip.mp4", "clip bytes");
  Config settings = with_people({kOwner});

  Телеграм t = Телеграм::хозяина(settings, o.context);
  zizada_vazuvora::shoot::Зритель& viewer = t;
  const zizada_vazuvora::shoot::Ряды rows{{{"Да", "reel:x:yes"}}};
  viewer.сказать("Кадр 1 готов");
  viewer.спросить("Берём?", rows);
  viewer.картинки("Варианты", {o.dir / "a.jpg", o.dir / "b.jpg", o.dir / "c.jpg"});
  viewer.клип("Клип", o.dir / "clip.mp4", rows);
  viewer.ролик("Готово", o.dir / "clip.mp4");
  сообщить(settings, o.context, "Ролик не снялся: нет сети");

  auto calls = o.fake.calls();
  ASSERT_EQ(calls.size(), 6u);
  std::vector<std::string> methods;
  for (const auto& c : calls) {
    methods.push_back(c.method);
    EXPECT_EQ(c.token, "7:owner");
    EXPECT_EQ(c.json.is_null() ? c.part("chat_id").bytes : c.json.at("chat_id").get<std::string>(), "555");
  }
  EXPECT_THAT(methods,
              ElementsAre("sendMessage", "sendMessage", "sendMediaGroup", "sendVideo", "sendVideo", "sendMessage"));
  EXPECT_EQ(calls[0].json.at("text"), "Кадр 1 готов\n");
  EXPECT_EQ(calls[1].json.at("reply_markup").at("inline_keyboard")[0][0].at("callback_data"), "reel:x:yes");
  EXPECT_EQ(calls[2].part("p0").bytes, "jpeg a.jpg");
  EXPECT_EQ(calls[2].part("p2").bytes, "jpeg c.jpg");
  EXPECT_TRUE(calls[3].has_part("reply_markup"));
  EXPECT_EQ(calls[3].part("video").bytes, "clip bytes");
  EXPECT_FALSE(calls[4].has_part("reply_markup"));
  EXPECT_EQ(calls[5].json.at("text"), "Ролик не снялся: нет сети\n");
}

TEST(OwnerTarget, AnUnreadablePictureSendsNothingAndHidesItsPath) {
  Owner o;
  dedivu_duze::secrets::set(o.dir / "state", "TELEGRAM_BOT_TOKEN", "1:secret");
  testsupport::write_file(o.dir / "a.jpg", "a");
  testsupport::write_file(o.dir / "c.jpg", "c");
  Телеграм t = Телеграм::хозяина(with_people({kOwner}), o.context);
  std::string text = thrown([&] {
                       t.картинки("", {o.dir / "a.jpg", o.dir / "нет-такого.jpg", o.dir / "c.jpg"});
                     }).value_or("");
  EXPECT_EQ(text, std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(thrown([&] { t.ролик("", o.dir / "нет.mp4"); }), text);
  EXPECT_TRUE(o.fake.calls().empty());
}

// An automatic shoot of two shots run to its end in this process, as
// `reel-run` runs it, with the owner's target as its viewer: fal, ElevenLabs
// and the Bot API faked, on a driven clock.
struct OwnerShoot : ::testing::Test {
  testsupport::TempDir dir;
  common::ManualClock clock;
  dedivu_duze::context::Context context = dedivu_duze::context::Context::under(dir.path(), clock);
  testsupport::EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  testsupport::EnvGuard keychain_mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  fakes::FalQueue fal;
  fakes::ElevenLabs speech;
  BotApi bot;
  Config settings = with_people({kOwner});
  fs::path shoot;

  OwnerShoot() {
    context.services.fal_queue = fal.endpoint();
    context.services.elevenlabs = speech.endpoint();
    context.services.telegram = bot.endpoint();
    fal.media(true);
    speech.standing({200, testsupport::voice_mp3(), "audio/mpeg"});
    for (auto [name, value] :
         {std::pair{"FAL_KEY", "k-1"}, {"ELEVENLABS_API_KEY", "e-1"}, {"TELEGRAM_BOT_TOKEN", "7:owner"}})
      dedivu_duze::secrets::set(context.paths.state, name, value);
    shoot = zizada_vazuvora::shoot::начать(testsupport::roof_scenario({"Кот вышел на крышу", "и прыгнул"}), nullptr,
                                           dir / "video", zizada_vazuvora::shoot::Режим::Сам, clock);
  }

  // The run's error, or nothing when the reel went out.
  std::optional<std::string> run() {
    ::testing::internal::CaptureStdout();
    auto error = thrown([&] { reel_run(settings, context, shoot); });
    ::testing::internal::GetCapturedStdout();
    return error;
  }
  zizada_vazuvora::shoot::Этап stage() const { return zizada_vazuvora::shoot::Ход::прочитать(shoot).этап; }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : bot.calls()) out.push_back(c.method);
    return out;
  }
};

// A reel Telegram answered with 200 and no "ok" (its refusal, then a
// gateway's page for the document) was not delivered: the shoot stays at
// its montage, and the next run sends the reel already made without paying
// again.
TEST_F(OwnerShoot, AReelRefusedWith200IsNotDeliveredAndTheNextRunSendsIt) {
  bot.answer("sendVideo", {200, R"({"ok":false})"});
  bot.answer("sendDocument", {200, "<html><body>Bad gateway</body></html>", "text/html"});
  EXPECT_EQ(run(), R"(не доставлено: телеграм ответил 200: {"ok":false}; файлом тоже не ушёл: телеграм ответил 200: )"
                   "<html><body>Bad gateway</body></html>. Файл лежит здесь: " +
                       (shoot / "ролик.mp4").string());
  EXPECT_EQ(stage(), zizada_vazuvora::shoot::Этап::Монтаж);
  const auto paid = fal.posts();
  ASSERT_GT(paid, 0u);

  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(stage(), zizada_vazuvora::shoot::Этап::Готово);
  EXPECT_THAT(methods(), ElementsAre("sendVideo", "sendDocument", "sendVideo"));
  EXPECT_EQ(fal.posts(), paid);
}

// A throttled owner's chat (the first two calls answered 429 with a pause,
// whichever they are) gets the reel once Telegram's pauses are over, once.
TEST_F(OwnerShoot, AThrottledReelIsDeliveredOnceAfterThePausesAsked) {
  for (int i = 0; i < 2; ++i) {
    bot.answer("sendVideo", BotApi::throttled(2));
    bot.answer("sendDocument", BotApi::throttled(2));
  }
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(stage(), zizada_vazuvora::shoot::Этап::Готово);
  EXPECT_THAT(methods(), ElementsAre("sendVideo", "sendVideo", "sendVideo"));
}

// The owner's presses as `reel-answer` records them, and the failure notice
// of the runners as `dispatch` sends it.
struct OwnerAnswers : OwnerShoot {
  fs::path shoots = dir / "video";
  std::size_t runs = 0;

  // The fixture's shoot made manual, at its acceptance pass of two clips
  // whose anchors were chosen, after question 4.
  zizada_vazuvora::shoot::Ход at_acceptance() const {
    namespace shoot_ = zizada_vazuvora::shoot;
    auto h = shoot_::Ход::прочитать(shoot);
    h.режим = shoot_::Режим::Вручную;
    h.этап = shoot_::Этап::Приёмка;
    h.озвучено = true;
    h.вопрос = 4;
    h.выровнять(2);
    for (std::size_t i = 0; i < 2; ++i) {
      const fs::path take = shoot / "дубли" / fmt::format("{:02}.mp4", i + 1);
      testsupport::write_file(take, fmt::format("clip {}", i + 1));
      h.дубли[i] = take;
      h.выбрано[i] = zizada_vazuvora::shoot::Картинка{shoot / "опоры" / fmt::format("{:02}-в1.jpg", i + 1),
                                                      fmt::format("https://fal.media/anchor{}.jpg", i + 1)};
    }
    h.записать(shoot);
    return h;
  }
  // `handler` as `dispatch` runs a runner: its failure told to the owner.
  std::optional<std::string> runner(std::string_view what, const std::function<void()>& handler) {
    return thrown([&] {
      with_failure_notice(what, settings, handler,
                          [&](const Config& s, std::string_view text) { сообщить(s, context, text); });
    });
  }
  std::vector<std::string> buttons(const BotApi::Call& call) const {
    std::vector<std::string> out;
    const auto markup = json::parse(call.part("reply_markup").bytes);
    for (const auto& row : markup.at("inline_keyboard"))
      for (const auto& button : row) out.push_back(button.at("callback_data"));
    return out;
  }
};

// The owner presses "Переснять" on clip 1 while Telegram throttles the
// sending of clip 2 (three 429s of a minute each). The runner the press
// starts gives up on the lock the sending runner holds, and tells the owner
// of no failure; the sending runner, once the question is out, finds the
// answer and shoots clip 1 again, once, and asks about both clips anew.
TEST_F(OwnerAnswers, APressWhileAClipIsThrottledIsTakenUpByTheRunnerSendingIt) {
  namespace shoot_ = zizada_vazuvora::shoot;
  const auto h = at_acceptance();
  bot.hold("sendVideo", 1);
  // `run` takes the standard output for the time of both runs.
  std::optional<std::string> first;
  std::thread sending([&] { first = run(); });
  ASSERT_TRUE(bot.wait_for("sendVideo", 2));
  for (int i = 0; i < 3; ++i) bot.answer("sendVideo", BotApi::throttled(60));

  const auto pressed = shoot_::ответ(shoots, shoot_::кнопка(h.id, 5, "re1"), clock);
  EXPECT_EQ(pressed.show, "Переснимаю кадр 1");
  ASSERT_EQ(pressed.dir, shoot);
  EXPECT_EQ(runner("Ролик не снялся", [&] { reel_run(settings, context, shoot); }),
            zizada_vazuvora::video::Error::busy(shoot).what());
  bot.release();
  sending.join();

  EXPECT_EQ(first, std::nullopt);
  const auto after = shoot_::Ход::прочитать(shoot);
  EXPECT_TRUE(after.ждём);
  EXPECT_EQ(after.вопрос, 6u);
  EXPECT_EQ(fal.posts(), 1u) << "clip 1 shot again, once";
  EXPECT_EQ(methods(), std::vector<std::string>(7, "sendVideo")) << "no failure notice";
  const auto videos = bot.calls("sendVideo");
  ASSERT_EQ(videos.size(), 7u);
  EXPECT_EQ(buttons(videos[4]),
            (std::vector<std::string>{shoot_::кнопка(h.id, 5, "ok2"), shoot_::кнопка(h.id, 5, "re2")}));
  EXPECT_EQ(buttons(videos[5]),
            (std::vector<std::string>{shoot_::кнопка(h.id, 6, "ok1"), shoot_::кнопка(h.id, 6, "re1")}));
  EXPECT_EQ(buttons(videos[6]),
            (std::vector<std::string>{shoot_::кнопка(h.id, 6, "ok2"), shoot_::кнопка(h.id, 6, "re2")}));
  EXPECT_NE(videos[5].part("video").bytes, "clip 1");
}

// A runner that finds its folder's runner lock held past its wait ends with
// the lock's error (a casting's told in its own words) and tells the owner of
// no failure: the runner holding the lock goes on with the shoot or the
// casting.
TEST_F(OwnerAnswers, ARunnerThatFindsAnotherAtWorkTellsNoFailure) {
  settings.data_dir = dir / "data";
  auto world = zizada_vazuvora::world::World::open(reel::миры(settings), "Сказки");
  world.add_character({"Mila", "a tall woman", "a green raincoat"});
  const fs::path casting = zizada_vazuvora::casting::начать(world, "mila", "", false, clock);
  struct Case {
    fs::path folder;
    std::string_view lock;
    std::string_view what;
    std::function<void()> handler;
    std::string said;
  };
  const Case cases[] = {
      {shoot, zizada_vazuvora::shoot::layout::kСнимается, "Ролик не снялся",
       [&] { reel_run(settings, context, shoot); }, zizada_vazuvora::video::Error::busy(shoot).what()},
      {casting, zizada_vazuvora::casting::layout::kРисуется, "Портрет не нарисовался",
       [&] { cast_run(settings, context, casting); },
       "кастинг уже рисуется другим процессом (" + zizada_vazuvora::video::Error::busy(casting).detail() +
           "); он его и продолжит"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    auto held = common::files::Lock::try_take(c.folder / fs::path(std::string(c.lock)), 0666);
    ASSERT_TRUE(held);
    EXPECT_EQ(runner(c.what, c.handler), c.said);
  }
  EXPECT_TRUE(bot.calls().empty());
  EXPECT_EQ(fal.posts(), 0u);
}

// Resident memory of this process, in bytes, from /proc/self/status ("VmRSS",
// "VmHWM").
std::size_t memory(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

TEST(OwnerTarget, A50MiBReelIsHeldOnceWhileItIsSent) {
  Owner o;
  dedivu_duze::secrets::set(o.dir / "state", "TELEGRAM_BOT_TOKEN", "1:secret");
  const std::size_t size = dedivu_duze::telegram::kVideoLimit;
  {
    std::ofstream f(o.dir / "reel.mp4", std::ios::binary);
    std::string block(1 << 20, 'r');
    for (std::size_t i = 0; i < size / block.size(); ++i)
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  Телеграм t = Телеграм::хозяина(with_people({kOwner}), o.context);
  // One small video first, so that what is loaded and kept on first use is
  // not counted against the large one.
  testsupport::write_file(o.dir / "small.mp4", "x");
  t.ролик("", o.dir / "small.mp4");

  // "5" resets the peak (VmHWM) to the present resident size.
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush;
  if (!reset) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::size_t before = memory("VmRSS");
  t.ролик("Готово", o.dir / "reel.mp4");
  const std::size_t peak = memory("VmHWM");

  auto sent = o.fake.calls("sendVideo");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].part("video").size, size);
  const double mib = 1024.0 * 1024.0;
  std::printf("50 MiB reel: peak resident memory %.1f MiB above the level before the call\n",
              static_cast<double>(peak - before) / mib);
  EXPECT_LT(peak - before, 2 * size);
}

}  // namespace telegram_owner_test
}  // namespace virezov
