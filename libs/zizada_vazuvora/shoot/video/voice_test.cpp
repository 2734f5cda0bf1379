// The voice-over against the fake ElevenLabs, which answers a small real MP3,
// with an ffprobe stand-in that reports the lengths a test gives each line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/video/voice.hpp"

namespace video_voice_test {

using namespace zizada_vazuvora;
using namespace testsupport;
using script::Beat;

// Sets only caption, seconds and beat; an ad beat makes the overlay come from the script's ad
// `cta` instead of the caption, as the "реклама" shot shows.
script::Shot shot(std::string caption, std::uint32_t seconds, Beat beat = Beat::build) {
  script::Shot s;
  s.caption = std::move(caption);
  s.seconds = seconds;
  s.beat = beat;
  return s;
}

class Voice : public VoicedReelTest {
 protected:
  Voice() {
    // The fake service's answer to any call a test does not answer otherwise: status 200 with a
    // small MP3.
    speech.standing({200, voice_mp3(), "audio/mpeg"});
    // ffprobe tells the length written in lengths/{file name}, else nothing;
    // the ffmpeg beside it never tells.
    const fs::path bin = dir / "runtime/ffmpeg/node_modules/ffmpeg-static";
    write_file(bin / "ffprobe", "#!/bin/sh\nfor a; do last=$a; done\ncat '" + (dir / "lengths").string() +
                                    "'/\"$(basename \"$last\")\" 2>/dev/null || exit 1\n");
    // With ffmpeg failing too, a line without a lengths file has no way left to be measured.
    write_file(bin / "ffmpeg", "#!/bin/sh\nexit 1\n");
    for (const char* p : {"ffprobe", "ffmpeg"}) fs::permissions(bin / p, fs::perms::owner_all);
  }
  void length(const std::string& file, const std::string& seconds) { write_file(dir / "lengths" / file, seconds); }
  video::Озвучка voice() { return video::озвучить(среда, script, folder); }
  // Returns the message of the Unfit error; a run that fits records a failure and gives "", and
  // any other exception passes through.
  std::string unfit() {
    try {
      voice();
    } catch (const video::Error& e) {
      EXPECT_EQ(e.kind(), video::Error::Kind::Unfit);
      return e.what();
    }
    ADD_FAILURE() << "it fitted";
    return "";
  }
  // The "text" of every request body the fake has seen, in order and across every run of the test
  // so far.
  std::vector<std::string> spoken() {
    std::vector<std::string> texts;
    for (const auto& c : speech.calls()) texts.push_back(nlohmann::json::parse(c.body)["text"]);
    return texts;
  }

  script::Script script;
  fs::path folder = dir / "data/video/кот";
};

TEST_F(Voice, NoTextsNoFolderNoCall) {
  script.shots = {shot("", 3), shot("  ", 4)};
  // Both captions trim to nothing, so nothing is spoken, yet the planned length counts every shot:
  // 3 + 4 = 7.
  auto got = voice();
  EXPECT_EQ(got, (video::Озвучка{{}, {}, {}, 7}));
  EXPECT_FALSE(fs::exists(folder / "голос"));
  EXPECT_TRUE(speech.calls().empty());
}

TEST_F(Voice, LinesAreMadeOnceAndRemadeWhenTheirTextChanges) {
  script.ad = script::Ad{"кот", "", " Купи кота! ", script::Placement::end};
  // Shots start at 0, 3, 5 and 8 of a 10 s reel; shot 2 has no text and so no 02 files.
  script.shots = {shot(" Кот ", 3), shot("", 2), shot("Море", 3), shot("реклама", 2, Beat::ad)};
  for (const char* f : {"01.mp3", "03.mp3", "04.mp3"}) length(f, "1.0");
  auto first = voice();
  EXPECT_EQ(spoken(), (std::vector<std::string>{"Кот", "Море", "Купи кота!"}));
  const fs::path g = folder / "голос";
  EXPECT_EQ(first.реплики, (std::vector<video::Реплика>{{g / "01.mp3", 0}, {g / "03.mp3", 5}, {g / "04.mp3", 8}}));
  EXPECT_EQ(first.секунд, 10u);
  EXPECT_TRUE(first.заметки.empty());
  EXPECT_EQ(read_file(g / "01.реплика"), "Кот");
  EXPECT_EQ(read_file(g / "04.реплика"), "Купи кота!");
  EXPECT_EQ(read_file(g / "03.mp3"), voice_mp3());

  EXPECT_EQ(voice(), first);
  EXPECT_EQ(speech.calls().size(), 3u) << "a second run pays for nothing";

  script.shots[2].caption = "Море штормит";
  fs::remove(g / "01.mp3");
  EXPECT_EQ(voice(), first);
  EXPECT_EQ(spoken(), (std::vector<std::string>{"Кот", "Море", "Купи кота!", "Кот", "Море штормит"}));
  EXPECT_EQ(read_file(g / "03.реплика"), "Море штормит");
}

TEST_F(Voice, ALineMustEndBeforeTheNextSpokenOne) {
  // Lines start at 0, 3 and 5; the reel is 8 s long.
  script.shots = {shot("раз", 3), shot("два", 2), shot("три", 3)};
  // Each line ends at start + length: 0 + 3.2 = 3.2 and 3 + 2.2 = 5.2, each 0.2 s over the next
  // line's start, and 5 + 3 = 8, the reel's end.
  length("01.mp3", "3.20");  // runs 0.2 s into the next line: within the tolerance
  length("02.mp3", "2.20");
  length("03.mp3", "3.00");
  EXPECT_EQ(voice().реплики.size(), 3u);

  // Nothing is said again, yet the lines are measured anew: 3 + 2.3 = 5.3 is 0.3 s over, beyond
  // the 0.25 s allowed.
  length("02.mp3", "2.30");
  EXPECT_EQ(unfit(),
            "сценарий не годится: — кадр 2: реплика идёт 2.3 с и заезжает на реплику кадра 3 на 0.3 с — укоротите "
            "реплику, удлините кадр или оставьте следующий кадр без титра");

  // 5 + 3.4 = 8.4 passes the 8 s end by 0.4 s; each overrun gets its own line after the common
  // opening.
  length("03.mp3", "3.40");
  EXPECT_EQ(unfit(),
            "сценарий не годится: — кадр 2: реплика идёт 2.3 с и заезжает на реплику кадра 3 на 0.3 с — укоротите "
            "реплику, удлините кадр или оставьте следующий кадр без титра\n"
            "— кадр 3: реплика идёт 3.4 с и заезжает на конец ролика на 0.4 с — укоротите реплику, удлините кадр или "
            "оставьте следующий кадр без титра");

  // A line may run over a shot without text, up to the next spoken one.
  script.shots = {shot("раз", 2), shot("", 2), shot("три", 3)};
  length("01.mp3", "4.2");
  length("03.mp3", "1.0");
  EXPECT_EQ(voice().реплики.size(), 2u);
}

TEST_F(Voice, WithoutSpeechTheReelIsSilent) {
  script.shots = {shot("1", 1), shot("2", 1), shot("3", 1), shot("4", 1), shot("5", 1)};

  // With an empty key nothing is printed and no call is made; the reel stays silent with a note
  // and no entry in беды.
  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "");
  testing::internal::CaptureStdout();
  auto no_key = voice();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(no_key,
            (video::Озвучка{{}, {"ролик остался немым: ключа ElevenLabs нет — голос в заказ не входит"}, {}, 5}));
  EXPECT_TRUE(speech.calls().empty());

  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "k-1");
  // Two lines get audio and the third gets a 500, after which no further call is made; the printed
  // note and the беда carry the service's error, and no line is mixed.
  speech.answer({200, voice_mp3(), "audio/mpeg"});
  speech.answer({200, voice_mp3(), "audio/mpeg"});
  speech.answer({500, "сломалось", "text/plain"});
  testing::internal::CaptureStdout();
  auto failed = voice();
  const std::string said = "ролик остался немым: ElevenLabs ответил 500: сломалось";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), said + "\n");
  EXPECT_EQ(failed, (video::Озвучка{{}, {said}, {"голос: ElevenLabs ответил 500: сломалось"}, 5}));
  EXPECT_EQ(speech.calls().size(), 3u);
  EXPECT_EQ(common::files::entries(folder / "голос").size(), 4u) << "the first two lines stay for the next run";
}

TEST_F(Voice, UnknownLengthsAreNotedOnce) {
  script.shots = {shot("раз", 3), shot("два", 3)};
  auto got = voice();
  EXPECT_EQ(got.реплики.size(), 2u);
  EXPECT_EQ(got.заметки,
            (std::vector<std::string>{"длительность реплик не проверена: ни ffprobe, ни ffmpeg её не назвали — голос "
                                      "разложен по плану, но наезд реплики на следующую обнаружить нечем"}));
}

}  // namespace video_voice_test
