// A series reel made the way the owner and the agent make one: a world and its
// hero written with `world`, the hero cast with `world portrait` and the
// owner's buttons, then a reel of that world shot step by step through every
// question and delivered. The built `virezov` runs as a process over a
// temporary home; fal, ElevenLabs and the Bot API are fakes on 127.0.0.1, and
// the montage runs Debian's ffmpeg.
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dedivu_duze/settings/config.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "support/daemon.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"

namespace e2e_reel_test {

namespace fs = std::filesystem;
namespace casting = zizada_vazuvora::casting;
namespace people = dedivu_duze::people;
namespace script = zizada_vazuvora::script;
namespace shoot = zizada_vazuvora::shoot;
namespace video = zizada_vazuvora::video;
using namespace std::chrono_literals;
using namespace testsupport;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

std::size_t lines_in(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  std::istringstream in(read_file(file));
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// A scenario of the world's hero in two 3-second captioned shots.
script::Script series_reel() {
  script::Script s;
  s.title = "Анна на даче";
  s.character = script::Character{"Anna", "", ""};
  for (const char* caption : {"Утро", "Яблоки"})
    s.shots.push_back(script::Shot{.action = "Anna picks apples in the garden",
                                   .camera = "slow push-in",
                                   .shot_size = "medium",
                                   .light = "morning",
                                   .caption = caption,
                                   .seconds = 3,
                                   .who = {"Anna"}});
  return s;
}

class SeriesReel : public testing::Test, protected testsupport::ReelServices {
 protected:
  SeriesReel() {
    speech.standing({200, testsupport::voice_mp3(), "audio/mpeg"});
    write_file(at.state / "secrets.env", kKeys);
    auto settings = dedivu_duze::config::Config::load(at.state / "ambrel.json");
    settings.people.list = {{"555", "Хозяин", {people::Skill::Video}}};
    settings.save(at.state / "ambrel.json");
  }

  // `virezov args...` as the agent calls it: it must succeed.
  std::string agent_calls(std::vector<std::string> args) const {
    args.insert(args.begin(), virezov());
    auto r = run(args, env(at.env()));
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    return r.out;
  }

  // The button data of the newest message whose buttons hold one ending in
  // ":{code}"; empty when none does.
  std::string button(const std::string& code) const {
    std::string found;
    for (const auto& call : telegram.calls()) {
      json markup;
      if (call.json.is_object() && call.json.contains("reply_markup")) markup = call.json["reply_markup"];
      else if (call.has_part("reply_markup")) markup = json::parse(call.part("reply_markup").bytes);
      if (markup.is_string()) markup = json::parse(markup.get<std::string>());
      if (!markup.is_object()) continue;
      for (const auto& row : markup["inline_keyboard"])
        for (const auto& b : row)
          if (std::string data = b["callback_data"]; data.ends_with(":" + code)) found = data;
    }
    return found;
  }

  // Presses the newest button `code`, the show text being `shows`, and when
  // the press starts a runner waits until it has written its lines to `log`.
  void press(const std::string& code, const fs::path& log, const std::string& shows, bool starts_runner = true) {
    SCOPED_TRACE("press " + code);
    const std::string data = button(code);
    ASSERT_THAT(data, StartsWith("reel:"));
    const std::size_t logged = lines_in(log);
    const std::string out = agent_calls({"reel-answer", data});
    EXPECT_EQ(json::parse(out)["show"], shows) << out;
    if (starts_runner) {
      ASSERT_TRUE(eventually([&] { return lines_in(log) > logged; }, 60s)) << read_file(log);
    } else {
      EXPECT_EQ(lines_in(log), logged);
    }
  }

  Installation at;
  fs::path worlds = at.data / "миры";
};

TEST_F(SeriesReel, AHeroIsCastAndShotInAManualReelOfItsWorld) {
  // The world and its hero, as the agent writes them.
  EXPECT_EQ(agent_calls({"world", "character", "Дача", "Anna", "--appearance", "рыжая, короткая стрижка"}),
            "герой «Anna» записан в мир «Дача»\n");
  EXPECT_EQ(agent_calls({"world", "style", "Дача", "--look", "documentary, warm morning light"}),
            "вид мира «Дача»:\n  вид: documentary, warm morning light\n  палитра: не задан\n  оптика: не задан\n  "
            "не снимать: не задан\n");

  // The casting: three portraits, the owner picks one, then approves the sheet.
  const std::string started = agent_calls({"world", "portrait", "Дача", "Anna"});
  auto castings = casting::все(zizada_vazuvora::world::World::find(worlds, "Дача"));
  ASSERT_EQ(castings.size(), 1u);
  const fs::path casting_log = castings[0].first / "съёмка.log";
  EXPECT_THAT(started, HasSubstr("Ход: " + casting_log.string() + "\n"));
  ASSERT_TRUE(eventually([&] { return lines_in(casting_log) == 1; }, 60s)) << started;
  ASSERT_EQ(telegram.calls("sendMediaGroup").size(), 1u);
  press("1", casting_log, "Беру вариант 1. Рисую лист героя");
  press("ok", casting_log, "Герой «Anna» утверждён: портрет и лист лежат в мире «Дача», съёмки возьмут его сами",
        false);
  const auto cast = casting::Кастинг::прочитать(castings[0].first);
  EXPECT_EQ(cast.шаг, casting::Шаг::Утверждён) << read_file(casting_log);
  const auto hero = zizada_vazuvora::world::World::find(worlds, "Дача");
  ASSERT_EQ(hero.cast().size(), 1u);
  const std::size_t casting_paid = fal.posts();
  EXPECT_EQ(casting_paid, 4u) << "three portraits and one sheet";

  // The reel of that world, step by step.
  const script::Script s = series_reel();
  const fs::path scenario = at.home / "анна.json";
  write_file(scenario, script::pretty(s));
  const fs::path folder = at.data / "video" / video::slug(s.title);
  const fs::path log = folder / "съёмка.log";
  EXPECT_THAT(agent_calls({"reel", scenario.string(), "--world", "Дача"}),
              StartsWith("карточка ролика «Анна на даче»"));
  ASSERT_TRUE(eventually([&] { return lines_in(log) == 1; }, 60s));
  press("m", log, "Снимаю по шагам. Пришлю варианты опоры первого кадра");
  press("1", log, "Кадр 1: вариант 1. Рисую следующий");
  press("1", log, "Кадр 2: вариант 1. Все опоры выбраны");
  press("g", log, "Оживляю. Пришлю каждый кадр на приёмку");
  press("ok1", log, "Кадр 1 принят. Ждут решения: 2", false);
  press("ok2", log, "Все кадры приняты — монтирую и озвучиваю");

  // Delivered once, to the owner, with the world's memory of it.
  ASSERT_TRUE(eventually([&] { return read_file(log).find("ролик отправлен в телеграм\n") != std::string::npos; }, 60s))
      << read_file(log);
  const auto h = shoot::Ход::прочитать(folder);
  EXPECT_EQ(h.этап, shoot::Этап::Готово);
  std::vector<fakes::BotApi::Call> reels;
  for (const auto& c : telegram.calls("sendVideo"))
    if (!c.has_part("reply_markup")) reels.push_back(c);
  ASSERT_EQ(reels.size(), 1u);
  EXPECT_EQ(reels[0].part("chat_id").bytes, "555");
  const auto& sent = reels[0].part("video");
  EXPECT_EQ(sent.size, fs::file_size(folder / "ролик.mp4"));
  if (!sent.bytes.empty()) {
    EXPECT_EQ(sent.bytes, read_file(folder / "ролик.mp4"));
  }
  const auto probed = probe(folder / "ролик.mp4");
  bool picture = false, sound = false;
  for (const auto& stream : probed["streams"]) {
    if (stream["codec_type"] == "video") {
      picture = true;
      EXPECT_EQ(stream["width"], 1080);
      EXPECT_EQ(stream["height"], 1920);
    }
    if (stream["codec_type"] == "audio") sound = stream["codec_name"] == "aac";
  }
  EXPECT_TRUE(picture && sound) << probed.dump();
  EXPECT_NEAR(seconds_of(probed), 6.0, 0.3);

  const auto events = read_file(hero.dir / "события.jsonl");
  EXPECT_THAT(events, HasSubstr("\"Анна на даче\"")) << events;
  EXPECT_EQ(fal.posts() - casting_paid, shoot::оценка(s, video::Models::defaults(), false).вызовов);
  EXPECT_EQ(fal.posts() - casting_paid, 8u) << "six anchor variants and two clips";
}

}  // namespace e2e_reel_test
