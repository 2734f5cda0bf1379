/*
 * `clean` is checked against a table of whisper outputs, and `voice` is checked end to end. In the
 * end-to-end tests, the real ffmpeg converts generated tones and a fake whisper-cli records each
 * call's arguments. The fake answers either one fixed text or a text chosen by the exact WAV it
 * receives. Every test ends by requiring the temporary folder to be empty, so each path through
 * `voice`, failing or not, must remove its scratch folder.
 */
#include "dedivu_duze/media/hear.hpp"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "dedivu_duze/media/ffmpeg.hpp"
#include "fakes/whisper.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::hear {
namespace media_hear_test {

TEST(HearClean, KeepsOnlySpeechOnOneLine) {
  struct Case {
    const char* whisper;
    const char* clean;
  };
  // Each case shows one rule: tags dropped, CRLF and spaces trimmed, blank lines only giving "",
  // subtitle credits in any case dropped, and mid-line brackets kept.
  const Case cases[] = {
      {"[музыка]\n(смеётся)\nПривет, как дела?\n", "Привет, как дела?"},
      {"Сделай мне\r\n  картинку с котом  \n", "Сделай мне картинку с котом"},
      {"\n\n   \n\t\n", ""},
      {"Продолжение следует...\nСУБТИТРЫ СДЕЛАЛ кто-то\nа тут Субтитры в середине", "Продолжение следует..."},
      {"Субтитры сделал DimaTorzok\nслова\nредактор DIMATORZOK", "слова"},
      {"слово [в скобках] посередине\n", "слово [в скобках] посередине"},
      {"одна строка без перевода", "одна строка без перевода"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.whisper), c.clean) << c.whisper;
}

// A runtime folder with the fake whisper-cli and Debian's ffmpeg on the PATH,
// and a temporary folder that must be empty after every test.
class HearVoice : public ::testing::Test {
 protected:
  fs::path runtime() const { return dir_ / "runtime"; }
  fs::path temp() const { return dir_ / "tmp"; }

  // A short OGG/Opus voice note of a tone, as Telegram sends them.
  std::string note(int hertz, double seconds = 0.3) {
    // Named by frequency, so each tone gets its own file and distinct tones give distinct WAVs.
    const fs::path out = dir_ / "notes" / fmt::format("{}.ogg", hertz);
    fs::create_directories(out.parent_path());
    ffmpeg::Run made = ffmpeg::run(
        runtime(),
        {"-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("sine=f={}:d={}", hertz, seconds), "-ac", "1", "-ar",
         "48000", "-c:a", "libopus", out.string()},
        ffmpeg::kClipLimit);
    EXPECT_TRUE(made.succeeded()) << made.err;
    return testsupport::read_file(out);
  }
  // The WAV that the conversion makes of `bytes`, which the fake whisper-cli
  // is given: the same program with the same options.
  std::string wav_of(const std::string& bytes) {
    // Uses its own "wav" work folder under dir_, outside temp(), so building expected answers does
    // not break the empty-folder check.
    common::files::WorkDir work(dir_.path(), "wav");
    const fs::path in = work.write("исходник", bytes);
    std::vector<std::string> args = {"-v", "error", "-y"};
    for (auto& a : ffmpeg::outside_input(in)) args.push_back(a);
    args.insert(args.end(), {"-ar", "16000", "-ac", "1", (work / "голос.wav").string()});
    EXPECT_TRUE(ffmpeg::run(runtime(), args, ffmpeg::kClipLimit).succeeded());
    return testsupport::read_file(work / "голос.wav");
  }

  void SetUp() override { fs::create_directories(temp()); }
  // Runs after every test, including failing ones, so a scratch folder left behind by any `voice`
  // path is caught.
  void TearDown() override { EXPECT_TRUE(fs::is_empty(temp())) << "a working folder was left behind"; }

  testsupport::TempDir dir_;
  // Built on the same runtime folder that runtime() returns, so `voice` finds this fake
  // whisper-cli and its model.
  fakes::Whisper whisper_{dir_ / "runtime"};
};

TEST_F(HearVoice, TheCleanedLineWithTheArgumentsOfTheRecognition) {
  whisper_.answer_otherwise("[музыка]\n Привет, бот.\nНарисуй кота\n");
  EXPECT_EQ(voice(note(440), runtime(), temp()), "Привет, бот. Нарисуй кота");
  auto calls = whisper_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  // The nine arguments are the model, the WAV, the language, text output and the output base,
  // checked in that exact order below.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0], "-m");
  EXPECT_EQ(args[1], whisper_.model().string());
  EXPECT_EQ(args[2], "-f");
  EXPECT_TRUE(args[3].ends_with("/голос.wav")) << args[3];
  // The WAV's grandparent is temp(), which shows it lives in a "голос-…" folder made inside the
  // caller's temporary folder.
  EXPECT_EQ(fs::path(args[3]).parent_path().parent_path(), temp());
  EXPECT_TRUE(fs::path(args[3]).parent_path().filename().string().starts_with("голос-"));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 8),
            (std::vector<std::string>{"-l", "ru", "-otxt", "-of"}));
  EXPECT_EQ(args[8], (fs::path(args[3]).parent_path() / "расшифровка").string());
}

TEST_F(HearVoice, NoTextWithoutRunningAnythingForEmptyInput) {
  const fs::path program = runtime() / "ffmpeg/node_modules/ffmpeg-static/ffmpeg";
  fs::create_directories(program.parent_path());
  // This ffmpeg would leave a marker file if it ran, so the marker's absence shows empty input
  // starts nothing.
  testsupport::write_file(program, "#!/bin/sh\ntouch '" + (dir_ / "ffmpeg-ran").string() + "'\nexit 1\n");
  ::chmod(program.c_str(), 0755);
  EXPECT_EQ(voice("", runtime(), temp()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "ffmpeg-ran"));
  EXPECT_TRUE(whisper_.calls().empty());
}

TEST_F(HearVoice, FailuresGiveNoTextAndLeaveNoFolder) {
  whisper_.answer_otherwise("слова");
  // ffmpeg rejects the bytes, so whisper-cli is never reached.
  EXPECT_EQ(voice("not a sound file at all", runtime(), temp()), std::nullopt) << "ffmpeg refuses";
  EXPECT_TRUE(whisper_.calls().empty());

  const std::string sound = note(300);
  whisper_.answer_otherwise("[музыка]\nСубтитры сделал DimaTorzok\n");
  EXPECT_EQ(voice(sound, runtime(), temp()), std::nullopt) << "nothing survives the cleaning";

  // The fake's failure mode replaces the earlier answer for the calls that follow.
  whisper_.fail(1, "error: failed to initialize whisper context");
  EXPECT_EQ(voice(sound, runtime(), temp()), std::nullopt) << "whisper-cli fails";

  fs::remove(whisper_.model());
  EXPECT_EQ(voice(sound, runtime(), temp()), std::nullopt) << "no model";
  // Two calls: the cleaning case and the failing run. The bad input stopped at ffmpeg, and the
  // missing model stopped before any program ran.
  EXPECT_EQ(whisper_.calls().size(), 2u);

  fs::remove_all(runtime() / "whisper");
  EXPECT_EQ(voice(sound, runtime(), temp()), std::nullopt) << "no whisper-cli";

  testsupport::TempDir other;
  fakes::Whisper installed(other / "runtime");
  installed.answer_otherwise("слова");
  // A fresh install is used because this test removed the first one's model and whisper folder.
  EXPECT_EQ(voice(sound, other / "runtime", dir_ / "no-such-folder"), std::nullopt) << "no temporary folder";
  EXPECT_EQ(voice(sound, other / "runtime", temp()), "слова") << "the same call works with one";
}

// Guests talk at once: each call has its own files, so each gets its own words.
TEST_F(HearVoice, EightCallsAtOnceEachGetTheirOwnText) {
  constexpr int kCalls = 8;
  std::vector<std::string> notes;
  for (int i = 0; i < kCalls; ++i) {
    notes.push_back(note(200 + 100 * i));
    // Answers are keyed by the converted WAV's content, so a mixed-up scratch file between threads
    // would return another guest's words.
    whisper_.answer_for_content(wav_of(notes.back()), fmt::format("гость {} говорит", i));
  }
  std::vector<std::optional<std::string>> heard(kCalls);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of `heard`, so the threads share no output element.
  for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { heard[i] = voice(notes[i], runtime(), temp()); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(heard[i], fmt::format("гость {} говорит", i));
  EXPECT_EQ(whisper_.calls().size(), static_cast<std::size_t>(kCalls));
}

}  // namespace media_hear_test
}  // namespace dedivu_duze::hear
