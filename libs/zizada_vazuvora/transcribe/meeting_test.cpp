// transcribe_meeting with Debian's ffmpeg and the fake whisper-cli, on
// recordings made by the test: a 440 Hz tone with a silent gap from 10.25 to
// 11.9 s (ffmpeg's silencedetect finds it to the millisecond after the MP3
// slicing), and for the long recording a second ten minutes too quiet to
// transcribe (a tone at -50 dB).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>

#include "common/child.hpp"
#include "common/files.hpp"
#include "fakes/whisper.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/transcribe/transcribe.hpp"

namespace zizada_vazuvora::transcribe {
namespace transcribe_meeting_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

// Makes `file` from an aevalsrc expression of `seconds` seconds, mono 8 kHz.
void tone(const fs::path& file, const std::string& expression, const std::string& seconds) {
  common::child::Command cmd;
  cmd.program = "ffmpeg";
  // Lavfi builds the sound from the expression at 8 kHz for the given seconds, "-y" overwrites,
  // and stderr is piped so a failed run shows ffmpeg's message in the assertion.
  cmd.args = {"-v",  "error", "-y",         "-f", "lavfi", "-i", "aevalsrc=" + expression + ":s=8000:d=" + seconds,
              "-ac", "1",     file.string()};
  cmd.err = common::child::Stdio::Pipe;
  auto out = common::child::run(cmd);
  // The ASSERT returns only from tone, so the caller carries on after the recorded failure.
  ASSERT_TRUE(out.exit.success()) << out.err;
}

// Loud everywhere but the gap 10.25-11.9 s of every ten minutes; from 600 to
// 1200 s a tone at -50 dB when `quiet_middle`.
std::string gapped(bool quiet_middle) {
  std::string loud = "0.5*sin(2*PI*440*t)";
  // The commas are escaped as "\\," so the filter graph does not split the expression at them;
  // mod(t, 600) repeats the gap in every ten minutes, e.g. 610.5 s is silent too.
  std::string gap = "between(mod(t\\,600)\\,10.25\\,11.9)";
  // 0.006 times the 0.5 amplitude is 0.003, about -50 dB below full scale.
  std::string level = quiet_middle ? "if(between(t\\,600\\,1200)\\,0.006\\,1)" : "1";
  return "if(" + gap + "\\,0\\," + level + "*" + loud + ")";
}

// Whisper's "-oj" answer with these lines (milliseconds).
std::string whisper_says(const std::vector<std::tuple<int, int, std::string>>& lines) {
  json list = json::array();
  // The "timestamps" strings are all zero, so the expected times can come only from the
  // millisecond offsets: 1000–2000 becomes 1–2 s.
  for (const auto& [from, to, text] : lines)
    list.push_back({{"timestamps", {{"from", "00:00:00,000"}, {"to", "00:00:00,000"}}},
                    {"offsets", {{"from", from}, {"to", to}}},
                    {"text", text}});
  return json{{"systeminfo", "fake"}, {"transcription", list}}.dump();
}

std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // One level only, file name to bytes, so comparing two maps shows any file written, changed,
  // added or removed.
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = common::files::read(e.path());
  return out;
}

// The value after `flag` in a whisper call, "" when absent.
std::string after(const std::vector<std::string>& call, const std::string& flag) {
  // The bound i + 1 < size skips a flag in last place, which has no value; the first match wins.
  for (std::size_t i = 0; i + 1 < call.size(); ++i)
    if (call[i] == flag) return call[i + 1];
  return "";
}

std::vector<std::string> inputs(const fakes::Whisper& w) {
  std::vector<std::string> out;
  for (const auto& call : w.calls()) out.push_back(fs::path(after(call, "-f")).filename().string());
  return out;
}

class Meeting : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::TempDir media;

  // The test's recordings, made when asked for.
  fs::path recording(const std::string& name) {
    // Each name maps to whether the middle is quiet and the length in seconds; a recording is
    // generated only when a test asks for it and it is not already in media.
    static const std::map<std::string, std::pair<bool, std::string>> kinds{
        {"ровно.wav", {false, "600"}}, {"чуть-больше.wav", {false, "600.5"}}, {"длинная.wav", {true, "1500"}}};
    fs::path file = media / name;
    if (!fs::exists(file)) tone(file, gapped(kinds.at(name).first), kinds.at(name).second);
    return file;
  }

  fs::path runtime = dir / "runtime";
  fakes::Whisper whisper{runtime};
  fs::path scratch = dir / "scratch";
  Places places{runtime, dir / "ambrel.json", scratch};

  Meeting() { fs::create_directories(scratch); }
  // Every run, failed ones included, must leave the working folder empty; this is checked when the
  // test ends.
  ~Meeting() override { EXPECT_TRUE(fs::is_empty(scratch)) << "the working folder stays behind"; }

  void settings(const std::string& language, const std::string& owner) {
    // The one person allowed "meetings" gives the speaker name, as "Анна" in the expected
    // segments, and meetings_language gives the language setting.
    testsupport::write_file(places.settings, json{{"mode", "standalone"},
                                                  {"workspace", "/w"},
                                                  {"data_dir", "/d"},
                                                  {"meetings_language", language},
                                                  {"people", {{{"id", "7"}, {"name", owner}, {"can", {"meetings"}}}}}}
                                                 .dump());
  }

  Transcript run(const fs::path& recording) {
    auto local = Local::detect(places);
    EXPECT_TRUE(local);
    return transcribe_meeting(*local, {{Track::Microphone, recording}}, places);
  }
};

TEST_F(Meeting, TenMinutesAreOneSliceFilteredOnSilenceNoiseAndRepeats) {
  testsupport::write_file(places.settings, "{ broken");  // language "ru", speaker "микрофон"
  // After "A" and " a", the next two "A" are dropped while B and the later A stay. The thanks
  // phrase and the blank line go. Of the two lines over the 10.25–11.9 s gap, the one from 10.1 s
  // goes and the one from 10.0 s stays.
  whisper.answer_for_name("ровно.whisper.wav", whisper_says({{1000, 2000, "A"},
                                                             {2000, 3000, " a"},
                                                             {3000, 4000, "A"},
                                                             {4000, 5000, "A"},
                                                             {5000, 6000, "B"},
                                                             {6000, 7000, "A"},
                                                             {7000, 8000, "Всем Спасибо за просмотр!"},
                                                             {10100, 12000, "на тишине"},
                                                             {10000, 12000, "рядом с тишиной"},
                                                             {13000, 14000, "   "}}));
  auto t = run(recording("ровно.wav"));
  std::vector<Segment> expected{{1, 2, "микрофон", "A"},
                                {2, 3, "микрофон", " a"},
                                {5, 6, "микрофон", "B"},
                                {6, 7, "микрофон", "A"},
                                {10, 12, "микрофон", "рядом с тишиной"}};
  EXPECT_EQ(t.segments, expected);
  auto calls = whisper.calls();
  // 600 s fits one slice, so there is one call, on the recording's own .whisper.wav.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(fs::path(after(calls[0], "-f")).filename(), "ровно.whisper.wav");
  EXPECT_EQ(after(calls[0], "-l"), "ru");
  EXPECT_EQ(after(calls[0], "-mc"), "0");
  EXPECT_EQ(after(calls[0], "-m"), whisper.model().string());
  EXPECT_THAT(calls[0], ::testing::Contains("-sns"));
  EXPECT_THAT(calls[0], ::testing::Contains("-oj"));
  // No voice activity model lies beside the model here, so no VAD flag is passed.
  EXPECT_THAT(calls[0], ::testing::Not(::testing::Contains("--vad")));
}

TEST_F(Meeting, HalfASecondMoreIsTwoSlicesShiftedByTheirOffsetsInTheDetectedLanguage) {
  settings("auto", "Анна");
  whisper.language("en");
  // Voice activity models beside the model: the newest by name is passed.
  for (const char* name : {"ggml-silero-v5.1.2.bin", "ggml-silero-v6.2.0.bin", "ggml-silero-v6.txt"})
    testsupport::write_file(whisper.model().parent_path() / name, "");
  // 600.5 s makes two slices, and part1's offsets shift by 600 s: "два" at 0–400 ms becomes
  // 600–600.4 and "один" 605–606. The segments come out sorted by start, though part1 said "один"
  // first.
  whisper.answer_for_name("чуть-больше.part0.whisper.wav", whisper_says({{5000, 6000, "ноль"}}));
  whisper.answer_for_name("чуть-больше.part1.whisper.wav", whisper_says({{5000, 6000, "один"}, {0, 400, "два"}}));
  auto t = run(recording("чуть-больше.wav"));
  std::vector<Segment> expected{{5, 6, "Анна", "ноль"}, {600, 600.4, "Анна", "два"}, {605, 606, "Анна", "один"}};
  EXPECT_EQ(t.segments, expected);
  auto calls = whisper.calls();
  ASSERT_EQ(calls.size(), 3u);
  // With "auto", the first call, on part0, only detects the language; whisper says "en", and the
  // calls on both slices then use it.
  EXPECT_THAT(calls[0], ::testing::Contains("-dl"));  // asked once, on the first slice
  EXPECT_EQ(after(calls[0], "-l"), "auto");
  EXPECT_THAT(inputs(whisper), ElementsAre("чуть-больше.part0.whisper.wav", "чуть-больше.part0.whisper.wav",
                                           "чуть-больше.part1.whisper.wav"));
  for (int i : {1, 2}) {
    EXPECT_EQ(after(calls[i], "-l"), "en");
    // Among the ".bin" files v6.2.0 sorts after v5.1.2, and the ".txt" file is not taken.
    EXPECT_EQ(after(calls[i], "-vm"), (whisper.model().parent_path() / "ggml-silero-v6.2.0.bin").string());
    EXPECT_EQ(fs::path(after(calls[i], "-of")).filename(), fs::path(after(calls[i], "-f")).stem());
  }
}

TEST_F(Meeting, AQuietSliceIsNeverGivenToWhisper) {
  whisper.answer_for_name("длинная.part0.whisper.wav", whisper_says({{1000, 2000, "начало"}}));
  whisper.answer_for_name("длинная.part1.whisper.wav", whisper_says({{1000, 2000, "тишина"}}));
  whisper.answer_for_name("длинная.part2.whisper.wav", whisper_says({{1000, 2000, "конец"}, {10100, 12000, "x"}}));
  // 1500 s gives slices from 0, 600 and 1200 s. Part1 lies wholly in the -50 dB stretch and is not
  // sent. Part2's "конец" at 1–2 s becomes 1201–1202, and its "x" over the repeated gap is
  // dropped.
  auto t = run(recording("длинная.wav"));
  std::vector<Segment> expected{{1, 2, "микрофон", "начало"}, {1201, 1202, "микрофон", "конец"}};
  EXPECT_EQ(t.segments, expected);
  EXPECT_THAT(inputs(whisper), ElementsAre("длинная.part0.whisper.wav", "длинная.part2.whisper.wav"));
}

TEST_F(Meeting, TheInboxKeepsExactlyItsFilesWhateverHappens) {
  // A node's "встреча.mp3" short enough to be its own slice, beside another
  // upload of that stem; neither may be written over or removed.
  fs::path inbox = dir / "inbox";
  fs::create_directories(inbox);
  tone(inbox / "встреча.mp3", "0.5*sin(2*PI*440*t)", "20");
  testsupport::write_file(inbox / "встреча.wav", "another upload");
  testsupport::write_file(inbox / "встреча.whisper.json", "not ours either");
  testsupport::write_file(inbox / "не-звук.wav", "not audio at all");
  auto before = contents(inbox);

  whisper.answer_otherwise(whisper_says({{0, 1000, "привет"}}));
  EXPECT_EQ(run(inbox / "встреча.mp3").segments, (std::vector<Segment>{{0, 1, "микрофон", "привет"}}));
  // The inbox is compared after a success, after whisper fails and after ffmpeg fails, so no path
  // may write into it or clean it.
  EXPECT_EQ(contents(inbox), before);

  // Whisper exits 3, and only the last line of its error output reaches the Service error's
  // message.
  whisper.fail(3, "whisper: out of memory\nerror: failed to process audio\n");
  try {
    run(inbox / "встреча.mp3");
    FAIL() << "whisper failed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Service);
    EXPECT_STREQ(e.what(), "сервис распознавания: error: failed to process audio");
  }
  EXPECT_EQ(contents(inbox), before);

  try {
    // A file that is not audio fails when its length cannot be had: an Ffmpeg error naming the
    // file.
    run(inbox / "не-звук.wav");
    FAIL() << "not audio";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Ffmpeg);
    EXPECT_EQ(std::string(e.what()), "ffmpeg: не узнать длительность " + (inbox / "не-звук.wav").string());
  }
  EXPECT_EQ(contents(inbox), before);
}

// Each case detects a fresh Local and transcribes twice. Only a setting of exactly "auto" costs
// one extra "-dl" call, in the first run alone, so 3 calls instead of 2; the Local keeps the
// language it settled on.
TEST_F(Meeting, TheLanguageIsDecidedOncePerEngine) {
  tone(media / "коротко.wav", "0.5*sin(2*PI*440*t)", "3");
  whisper.answer_otherwise(whisper_says({}));
  struct Case {
    std::string setting;
    std::string detected;  // what whisper-cli says under "-dl"
    std::string language;
    bool asked;
  } cases[] = {
      {" en ", "de", "en", false},      // trimmed, used as it is
      {"", "de", "", false},            // even empty
      {"auto", "uk", "uk", true},       //
      {"auto", "english", "ru", true},  // a word of more than five bytes is no language
      {"AUTO", "de", "AUTO", false},    // only "auto" asks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + "/" + c.detected);
    settings(c.setting, "Анна");
    whisper.language(c.detected);
    auto local = Local::detect(places);
    ASSERT_TRUE(local);
    auto before = whisper.calls().size();
    for (int i = 0; i < 2; ++i) transcribe_meeting(*local, {{Track::Others, media / "коротко.wav"}}, places);
    auto calls = whisper.calls();
    // Calls from earlier cases are cut off by count, so each case sees only its own.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(calls.size(), c.asked ? 3u : 2u);
    EXPECT_EQ(local->language(), c.language);
    // When the language was asked for, the first call is the detection and is skipped.
    for (std::size_t i = c.asked ? 1 : 0; i < calls.size(); ++i) EXPECT_EQ(after(calls[i], "-l"), c.language);
  }
}

// Each program of the pipeline in turn never ends (a stand-in ffmpeg hangs
// when an argument holds a given word, "probe" being "-i" alone), together
// with a child it started. At its deadline both are ended. A run the
// transcription cannot do without fails it as that program's failure would;
// a loudness or silence probe that hangs is a probe that found nothing.
TEST_F(Meeting, AProgramThatNeverEndsIsEndedAtItsDeadline) {
  using namespace std::chrono_literals;
  tone(media / "коротко.wav", "0.5*sin(2*PI*440*t)", "3");
  whisper.answer_otherwise(whisper_says({{0, 1000, "привет"}}));
  const fs::path ffmpeg = runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg";
  testsupport::write_file(ffmpeg,
                          "#!/bin/bash\n"
                          "word=$(cat \"$0.hang\" 2>/dev/null)\n"
                          "hang=\n"
                          "if [ \"$word\" = probe ]; then [ $# -eq 2 ] && hang=1\n"
                          "elif [ -n \"$word\" ]; then case \"$*\" in *\"$word\"*) hang=1 ;; esac; fi\n"
                          "if [ -n \"$hang\" ]; then sleep 86400 & echo \"$$ $!\" >> \"$0.hung\"; wait; fi\n"
                          "exec ffmpeg \"$@\"\n");
  fs::permissions(ffmpeg, fs::perms::owner_all);

  struct Case {
    std::string hang;  // the word, or "whisper" for whisper-cli
    Limits limits;
    std::string error;  // empty: transcribed
  } cases[] = {
      {"probe", {2s, 60s, 60s}, "ffmpeg: не закончил за 2 с"},
      {"libmp3lame", {60s, 4s, 60s}, "ffmpeg: не закончил за 4 с"},
      {"16000", {60s, 4s, 60s}, "ffmpeg: не закончил за 4 с"},
      {"volumedetect", {60s, 4s, 60s}, ""},
      {"silencedetect", {60s, 4s, 60s}, ""},
      {"whisper", {60s, 60s, 2s}, "сервис распознавания: whisper не закончил за 2 с"},
  };
  // As the expected messages show, the first limit bounds the length probe, the second the other
  // ffmpeg runs and the third whisper-cli. A hanging volumedetect or silencedetect run still lets
  // the transcription through.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hang);
    // The pid file is cleared so only this case's hung processes are read.
    fs::remove(ffmpeg.string() + ".hung");
    if (c.hang == "whisper") {
      // With no word, every ffmpeg run goes through, and only whisper-cli hangs.
      fs::remove(ffmpeg.string() + ".hang");
      whisper.hang();
    } else {
      testsupport::write_file(ffmpeg.string() + ".hang", c.hang);
    }
    // A copy with this case's limits, and a Local detected from it, so no limit carries into the
    // next case.
    Places limited = places;
    limited.limits = c.limits;
    auto local = Local::detect(limited);
    ASSERT_TRUE(local);
    std::string error;
    try {
      auto t = transcribe_meeting(*local, {{Track::Microphone, media / "коротко.wav"}}, limited);
      EXPECT_EQ(t.segments, (std::vector<Segment>{{0, 1, "микрофон", "привет"}}));
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);

    std::vector<long> hung = c.hang == "whisper" ? whisper.hung() : std::vector<long>{};
    if (c.hang != "whisper") {
      std::istringstream in(testsupport::read_file(ffmpeg.string() + ".hung"));
      for (long pid; in >> pid;) hung.push_back(pid);
    }
    // Each hang leaves exactly two processes, the program and its sleep child; both must stop soon
    // after the deadline.
    ASSERT_EQ(hung.size(), 2u) << "the program and its child";
    for (long pid : hung) EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::running(pid); })) << pid;
  }
}

TEST_F(Meeting, NoWhisperOrNoModelIsNoLocalTranscriber) {
  // Without the model there is no local transcriber, and there is none with an empty runtime
  // either.
  fs::remove(whisper.model());
  EXPECT_FALSE(Local::detect(places));
  testsupport::TempDir empty;
  EXPECT_FALSE(Local::detect(Places{empty.path(), places.settings, scratch}));
}

}  // namespace transcribe_meeting_test
}  // namespace zizada_vazuvora::transcribe
