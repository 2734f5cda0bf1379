// The montage of a shoot on Debian's ffmpeg: short clips of other lengths and
// sizes made into the reel, captioned and voiced by the fake ElevenLabs, the
// report beside it, the reel sent to a recording viewer; a silent reel, a
// voice that cannot be laid over, a clip gone, and a reel the viewer refuses
// that a later run delivers without paying again.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "fakes/viewer.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/run.hpp"
#include "zizada_vazuvora/shoot/start.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace shoot_montage_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::shoot;
using namespace testsupport;
using video::Error;
using Вид = Прогон::Вид;

script::Shot shot(std::string action, std::uint32_t seconds, std::string caption = "",
                  script::Beat beat = script::Beat::build) {
  script::Shot s;
  s.beat = beat;
  s.action = std::move(action);
  s.seconds = seconds;
  s.caption = std::move(caption);
  return s;
}

// The streams ffprobe finds of one type.
std::vector<nlohmann::json> streams(const nlohmann::json& probed, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& s : probed["streams"])
    if (s["codec_type"] == type) out.push_back(s);
  return out;
}

class Montage : public VoicedReelTest {
 protected:
  Montage() {
    среда.clock = &clock;
    scenario.title = "Кот";
    scenario.logline = "Кот встречает рассвет на крыше";
  }

  // Every line the fake speaks: a second of tone, so each fits its shot.
  void speak_tones() {
    lavfi(dir / "line.mp3", {"sine=frequency=440:duration=1", "-c:a", "libmp3lame"});
    speech.standing({200, read_file(dir / "line.mp3"), "audio/mpeg"});
  }

  // The scenario started as a command starts it, then brought to the montage
  // as the earlier stages leave it: every shot's clip (`clip_seconds` long,
  // 108×192) recorded and accepted, the anchors of `anchored` shots chosen.
  void at_montage(const std::vector<int>& clip_seconds, const std::vector<std::size_t>& anchored) {
    folder = начать(scenario, w, root, Режим::Вручную, clock);
    common::files::Lock lock(folder / ".ответ", 0666);
    Ход h = Ход::прочитать(folder);
    h.этап = Этап::Монтаж;
    h.озвучено = true;
    h.начато = static_cast<std::int64_t>(сейчас(clock)) - 42;
    for (std::size_t i = 0; i < clip_seconds.size(); ++i) {
      const fs::path clip = folder / "дубли" / fmt::format("{:02}.mp4", i + 1);
      lavfi(clip, {fmt::format("testsrc=size=108x192:rate=30:duration={}", clip_seconds[i]), "-c:v", "libx264",
                   "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
      h.дубли[i] = clip;
      h.принято[i] = true;
    }
    for (std::size_t i : anchored)
      h.выбрано[i] = Картинка{folder / "опоры" / fmt::format("{:02}-в2.jpg", i + 1), "https://fal.media/a.jpg"};
    h.записать(folder);
  }

  Прогон run() { return продолжить(folder, "k-1", models, w, viewer, среда); }
  std::optional<Error> failure() {
    return caught<Error>([&] { run(); });
  }
  fs::path reel() const { return folder / "ролик.mp4"; }

  common::ManualClock clock;
  video::Models models;
  fakes::Viewer viewer;
  fs::path root = dir / "data/video";
  fs::path folder;
  script::Script scenario;
  const world::World* w = nullptr;
};

TEST_F(Montage, CaptionedVoicedShotsMakeOneReelOfThePlannedLength) {
  scenario.character = script::Character{"Мурзик", "рыжий", ""};
  scenario.ad = script::Ad{"Корм", "вкусно", " Закажи корм ", script::Placement::end};
  scenario.shots = {shot(" The cat steps onto the roof and stretches ", 3, " Рассвет ", script::Beat::hook),
                    shot("The cat watches the sun over the city", 3),
                    shot("The cat eats food from its bowl", 4, "", script::Beat::ad)};
  speak_tones();
  at_montage({2, 4, 6}, {0, 2});

  const Прогон done = run();
  ASSERT_EQ(done.вид, Вид::Готово);

  const nlohmann::json probed = probe(reel());
  const auto video = streams(probed, "video"), audio = streams(probed, "audio");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["codec_name"], "h264");
  EXPECT_EQ(video[0]["width"], 1080);
  EXPECT_EQ(video[0]["height"], 1920);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]["codec_name"], "aac");
  EXPECT_NEAR(seconds_of(probed), 10.0, 0.1);

  // The shots with a text to show are captioned; the others joined as formatted.
  for (const char* name : {"01-формат.mp4", "02-формат.mp4", "03-формат.mp4", "01-титр.mp4", "03-титр.mp4"})
    EXPECT_TRUE(fs::exists(folder / "кадры" / name)) << name;
  EXPECT_FALSE(fs::exists(folder / "кадры" / "02-титр.mp4"));
  EXPECT_FALSE(fs::exists(folder / "кадры.txt"));
  EXPECT_EQ(speech.calls().size(), 2u);  // the caption and the ad's call to action
  EXPECT_EQ(fake.posts(), 0u);

  // The report, a shot without a chosen anchor included.
  std::string want = read_file(fs::path(VIREZOV_SOURCE_DIR) / "libs/zizada_vazuvora/shoot/testdata/report.md");
  for (auto at = want.find("{folder}"); at != std::string::npos; at = want.find("{folder}"))
    want.replace(at, 8, common::files::display(folder));
  EXPECT_EQ(read_file(folder / "отчёт.md"), want);

  ASSERT_TRUE(done.ролик);
  const video::Reel& made = *done.ролик;
  EXPECT_EQ(made.file, reel());
  EXPECT_EQ(made.shots, 3u);
  EXPECT_EQ(made.screen_secs, 10u);
  EXPECT_EQ(made.took_secs, 42u);
  EXPECT_TRUE(made.notes.empty()) << made.notes.at(0);
  EXPECT_TRUE(made.problems.empty());
  ASSERT_EQ(made.report.size(), 3u);
  EXPECT_EQ(made.report[1], "2. The cat watches the sun over the city | в кадре: Мурзик | 3 с | опора: ");
  EXPECT_TRUE(want.ends_with(fmt::format("{}\n", fmt::join(made.report, "\n"))))
      << fmt::format("{}", fmt::join(made.report, "\n"));

  EXPECT_EQ(viewer.calls(), (std::vector<fakes::Viewer::Call>{{"ролик", "Кот", {reel()}, {}}}));
  const Ход h = Ход::прочитать(folder);
  EXPECT_EQ(h.этап, Этап::Готово);
  EXPECT_FALSE(h.ждём);
}

TEST_F(Montage, WithoutCaptionsTheReelIsSilentAndNothingIsSpoken) {
  scenario.shots = {shot("The cat steps onto the roof and stretches", 3, "", script::Beat::hook),
                    shot("The cat watches the sun over the city", 3)};
  at_montage({1, 4}, {0, 1});

  ASSERT_EQ(run().вид, Вид::Готово);
  const nlohmann::json probed = probe(reel());
  EXPECT_EQ(streams(probed, "video").size(), 1u);
  EXPECT_TRUE(streams(probed, "audio").empty());
  EXPECT_NEAR(seconds_of(probed), 6.0, 0.1);
  for (const auto& entry : fs::directory_iterator(folder / "кадры"))
    EXPECT_EQ(entry.path().filename().string().find("-титр"), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(folder / "голос"));
  EXPECT_TRUE(speech.calls().empty());
}

TEST_F(Montage, AVoiceThatCannotBeLaidOverLeavesTheReelSilentAndSaysWhy) {
  // No hook: a complaint about the scenario comes first among the notes.
  scenario.shots = {shot("The cat steps onto the roof and stretches", 3, "Рассвет"),
                    shot("The cat watches the sun over the city", 3)};
  at_montage({1, 1}, {0, 1});
  // A cached line whose audio is no audio: reused, since its text matches,
  // it can be neither measured nor mixed.
  write_file(folder / "голос" / "01.mp3", "not an mp3 at all");
  write_file(folder / "голос" / "01.реплика", "Рассвет");
  // A shoot whose start lies ahead of the clock took no time.
  under_answer_lock(folder, [&](Ход& h) { h.начато = static_cast<std::int64_t>(сейчас(clock)) + 3600; });

  const Прогон done = run();
  ASSERT_EQ(done.вид, Вид::Готово);
  ASSERT_TRUE(done.ролик);
  const video::Reel& made = *done.ролик;
  EXPECT_EQ(made.took_secs, 0u);
  ASSERT_EQ(made.notes.size(), 3u);
  EXPECT_EQ(made.notes[0], "нет кадра-зацепки: первые секунды не удержат");
  EXPECT_EQ(made.notes[1],
            "длительность реплик не проверена: ни ffprobe, ни ffmpeg её не назвали — голос разложен по плану, но наезд "
            "реплики на следующую обнаружить нечем");
  EXPECT_TRUE(made.notes[2].starts_with("ролик остался немым: ffmpeg не справился: ")) << made.notes[2];
  ASSERT_EQ(made.problems.size(), 1u);
  EXPECT_EQ(made.problems[0], "голос: " + made.notes[2].substr(std::string("ролик остался немым: ").size()));

  ASSERT_EQ(viewer.calls().size(), 1u);
  EXPECT_EQ(viewer.calls()[0].text, "Кот — собран, но не готов: " + made.problems[0]);
  EXPECT_TRUE(streams(probe(reel()), "audio").empty());
  EXPECT_FALSE(fs::exists(folder / "ролик-с-голосом.mp4"));
  EXPECT_TRUE(speech.calls().empty());
  EXPECT_EQ(Ход::прочитать(folder).этап, Этап::Готово);
}

TEST_F(Montage, AClipGoneFailsBeforeAnythingIsMade) {
  scenario.shots = {shot("The cat steps onto the roof and stretches", 3, "Рассвет", script::Beat::hook),
                    shot("The cat watches the sun over the city", 3, "Солнце")};
  at_montage({1, 1}, {0, 1});
  struct Case {
    const char* what;
    std::function<void()> lose;
  };
  const std::vector<Case> cases = {
      {"its file removed", [&] { fs::remove(folder / "дубли" / "02.mp4"); }},
      {"never recorded",
       [&] {
         Ход h = Ход::прочитать(folder);
         h.дубли[1].reset();
         h.записать(folder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.lose();
    const std::string before = read_file(folder / "ход.json");
    const auto e = failure();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Error::Kind::Other);
    EXPECT_STREQ(e->what(), "кадр 2 не снят");
    EXPECT_FALSE(fs::exists(folder / "кадры"));
    EXPECT_FALSE(fs::exists(folder / "голос"));
    EXPECT_TRUE(speech.calls().empty());
    EXPECT_TRUE(viewer.calls().empty());
    EXPECT_EQ(read_file(folder / "ход.json"), before);
  }
}

TEST_F(Montage, ARefusedReelIsDeliveredByTheNextRunWithoutPayingAgain) {
  const world::World world = world::World::open(dir / "миры", "Крыши");
  w = &world;
  scenario.shots = {shot("The cat steps onto the roof and stretches", 3, "", script::Beat::hook),
                    shot("The cat watches the sun over the city", 3, "Рассвет")};
  speak_tones();
  at_montage({1, 1}, {0, 1});

  viewer.refuse("ролик", "Telegram: файл больше 50 МБ");
  const auto e = failure();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Error::Kind::NotDelivered);
  EXPECT_EQ(e->what(),
            "не доставлено: Telegram: файл больше 50 МБ. Файл лежит здесь: " + common::files::display(reel()));
  Ход h = Ход::прочитать(folder);
  EXPECT_EQ(h.этап, Этап::Монтаж);
  EXPECT_FALSE(h.ждём);
  EXPECT_TRUE(fs::exists(reel()));
  EXPECT_TRUE(world.events().empty());
  ASSERT_EQ(speech.calls().size(), 1u);

  // The same scenario given again picks the shoot up, and its runner delivers.
  viewer.accept("ролик");
  ASSERT_EQ(начать(scenario, w, root, std::nullopt, clock), folder);
  const Прогон done = run();
  EXPECT_EQ(done.вид, Вид::Готово);
  EXPECT_EQ(viewer.ops(), (std::vector<std::string>{"ролик", "ролик"}));
  EXPECT_EQ(speech.calls().size(), 1u);
  EXPECT_EQ(fake.posts(), 0u);
  h = Ход::прочитать(folder);
  EXPECT_EQ(h.этап, Этап::Готово);
  EXPECT_FALSE(h.ждём);
  const auto events = world.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Кот");
  EXPECT_EQ(events[0].what, "Кот встречает рассвет на крыше");

  // A finished reel is not made or sent again.
  const auto again = failure();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->what(), "ролик «Кот» уже снят: " + common::files::display(reel()));
  EXPECT_EQ(viewer.calls().size(), 2u);
  EXPECT_EQ(world.events().size(), 1u);
}

}  // namespace shoot_montage_test
