// The reel of a scheduled job, made in-process against the fake fal queue,
// ElevenLabs and Bot API: what stops it before anything is paid, and where the
// finished reel goes.
#include "jobs/reel.hpp"

#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/scenario/world.hpp"

namespace virezov {
namespace jobs_reel_test {

namespace fs = std::filesystem;
namespace people = dedivu_duze::people;
namespace script = zizada_vazuvora::script;
namespace secrets = dedivu_duze::secrets;
using testing::StartsWith;

// The agent's answer: a scenario of two 3-second shots with a few words
// around it, as a model writes it.
std::string answer_with_scenario() {
  return "Вот сценарий:\n" + script::pretty(testsupport::roof_scenario({"Рассвет", "Крыша"})) + "\nСнимай.";
}

// A temporary home, state and data folder; every outside service a fake on
// 127.0.0.1; FAL_KEY, ELEVENLABS_API_KEY and TELEGRAM_BOT_TOKEN stored; the
// people `first` and `second` both allowed reels.
class MakeReel : public dedivu_duze::testing::KeychainTest, protected testsupport::ReelServices {
 protected:
  MakeReel() {
    point(context.services);
    settings.data_dir = dir / "data";
    settings.people.list = {first, second};
    store_keys(state);
  }

  Outcome make(std::string_view answer, const std::optional<std::string>& world = std::nullopt) {
    return make_reel(settings, context, answer, world);
  }

  common::ManualClock clock;
  dedivu_duze::context::Context context = dedivu_duze::context::Context::under(dir.path(), clock);
  dedivu_duze::config::Config settings = dedivu_duze::config::Config::defaults();
  const people::Person first{"555", "Хозяин", {people::Skill::Video}};
  const people::Person second{"777", "Жена", {people::Skill::Video}};
};

TEST_F(MakeReel, NothingIsShotOrSentWhenTheReelCannotStart) {
  const std::string ramble = fmt::format("{:ж>250}", "");
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string answer;
    std::optional<std::string> world;
    std::string error;
    bool whole = true;  // else only the start: the store's own words follow
  };
  const Case cases[] = {
      {"no scenario: the first line, at most 200 characters", nullptr, ramble + "\r\nвторая строка", std::nullopt,
       "мозг не вернул сценарий. Ответ: " + fmt::format("{:ж>200}", "")},
      {"an empty answer", nullptr, "", std::nullopt, "мозг не вернул сценарий. Ответ: "},
      {"the series' world is missing", nullptr, answer_with_scenario(), " Дача",
       "мир « Дача» не найден: мира « Дача» нет. Задача обещала серию — вне мира не снимаю"},
      {"no fal key", [this] { secrets::remove(state, "FAL_KEY"); }, answer_with_scenario(), std::nullopt,
       "ключ fal не задан — генерировать нечем"},
      {"a store that cannot say", [this] { keychain_mode("refuse"); }, answer_with_scenario(), std::nullopt,
       "ключ fal не читается: системное хранилище ключей: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup) c.setup();
    const Outcome outcome = make(c.answer, c.world);
    EXPECT_FALSE(outcome.ok);
    if (c.whole) {
      EXPECT_EQ(outcome.text, c.error);
    } else {
      EXPECT_THAT(outcome.text, StartsWith(c.error));
    }
  }
  EXPECT_EQ(fal.posts(), 0u);
  EXPECT_TRUE(telegram.calls().empty());
  EXPECT_FALSE(fs::exists(settings.data_dir / "video")) << "no shoot was started";
  EXPECT_FALSE(fs::exists(settings.data_dir / "миры")) << "a missing world is not made";
}

// A reel assembled without its voice is still sent, and the job hears that it
// is not what was ordered; a reel Telegram refuses is kept and the job hears
// why. Each is shot to the end.
TEST_F(MakeReel, AReelWithoutItsVoiceIsSentAndReportedIncomplete) {
  speech.standing({500, "сломалось", "text/plain"});
  const Outcome outcome = make(answer_with_scenario());
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.text, StartsWith("ролик «Кот на крыше»: 2 кадров, 6 с экранного времени"));
  EXPECT_THAT(outcome.text, testing::HasSubstr(". Собран, но не готов: "));
  EXPECT_THAT(outcome.text, testing::EndsWith(". Отправлен, но заказ выполнен не полностью"));
  const auto sent = telegram.calls("sendVideo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].part("chat_id").bytes, "555");
  EXPECT_EQ(sent[0].part("caption").bytes, "Кот на крыше");
}

TEST_F(MakeReel, AReelTelegramRefusesIsReportedWithTheReason) {
  speech.standing({200, testsupport::voice_mp3(), "audio/mpeg"});
  telegram.always("sendVideo", fakes::BotApi::refusal(400, "Bad Request: chat not found"));
  telegram.always("sendDocument", fakes::BotApi::refusal(400, "Bad Request: chat not found"));
  const Outcome outcome = make(answer_with_scenario());
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.text, StartsWith("ролик «Кот на крыше»: 2 кадров"));
  EXPECT_THAT(outcome.text, testing::HasSubstr(". Человеку не ушёл: "));
  EXPECT_THAT(outcome.text, testing::HasSubstr("chat not found"));
  EXPECT_EQ(telegram.calls("sendVideo").size(), 1u);
  EXPECT_EQ(fal.posts(), 4u) << "two stills and two clips, each paid once";
  EXPECT_TRUE(fs::exists(settings.data_dir / "video" / "Кот на крыше" / "ролик.mp4"));
}

}  // namespace jobs_reel_test
}  // namespace virezov
