#include "dedivu_duze/media/ffmpeg.hpp"

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::ffmpeg {
namespace media_ffmpeg_test {

std::string fixture(const std::string& name) {
  return testsupport::read_file(fs::path(VIREZOV_SOURCE_DIR) / "libs/dedivu_duze/media/testdata/ffmpeg" / name);
}

constexpr double kForever = std::numeric_limits<double>::max();
// How the filters' own lines begin.
const std::string kVolumeLine = "[Parsed_volumedetect_0 @ 0x56537e81e540] ";
const std::string kSilenceLine = "[silencedetect @ 0x55d1c2003800] ";

// Every reader over every captured output: each reader finds its own line and
// nothing in the others.
TEST(FfmpegProbes, ReadTheCapturedOutputsOfTheRealProgram) {
  struct Case {
    const char* file;
    std::optional<double> duration;
    bool audio;
    std::optional<double> max_volume;
    std::vector<Silence> silences;
    std::optional<double> yavg;
    const char* last_line;
  };
  const Case cases[] = {
      {"probe-sound.txt", 3.28, true, {}, {}, {}, "At least one output file must be specified"},
      {"probe-mute.txt", 1.0, false, {}, {}, {}, "At least one output file must be specified"},
      // A picture has no length: "Duration: N/A".
      {"probe-picture.txt", {}, false, {}, {}, {}, "At least one output file must be specified"},
      {"probe-junk.txt", {}, false, {}, {}, {}, "junk.bin: Invalid data found when processing input"},
      {"volumedetect.txt", 3.28, true, -17.7, {}, {}, "[Parsed_volumedetect_0 @ 0x56537e81e540] histogram_17db: 2683"},
      {"silencedetect.txt",
       4.0,
       true,
       {},
       {{0.510938, 1.50931}, {3.01863, 4.0}},
       {},
       "[silencedetect @ 0x55d1c2003800] silence_end: 4 | silence_duration: 0.981375"},
      // A run cut short: the last silence never ended.
      {"silencedetect-cut.txt",
       4.0,
       true,
       {},
       {{0.510938, 1.50931}, {3.01863, kForever}},
       {},
       "[silencedetect @ 0x55d1c2003800] silence_start: 3.01863"},
      // Three frames of a fade-in: the last frame's value counts.
      {"yavg-frames.txt", 0.12, false, {}, {}, 85.9004, nullptr},
      {"yavg-black.txt", {}, false, {}, {}, 0.0, nullptr},
      {"convert-junk.txt", {}, false, {}, {}, {}, "junk.bin: Invalid data found when processing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string err = fixture(c.file);
    auto length = duration(err);
    ASSERT_EQ(length.has_value(), c.duration.has_value());
    if (length) {
      EXPECT_DOUBLE_EQ(*length, *c.duration);
    }
    EXPECT_EQ(has_audio(err), c.audio);
    EXPECT_EQ(max_volume(err), c.max_volume);
    EXPECT_EQ(silences(err), c.silences);
    EXPECT_EQ(yavg(err), c.yavg);
    if (c.last_line) {
      EXPECT_EQ(last_line(err), c.last_line);
    }
  }
}

// A file's own metadata is printed beside these lines, so a word such as
// "inf" or "nan" may stand where a number is read: it is no reading (a
// duration without end would have a meeting cut into slices for ever).
TEST(FfmpegProbes, NumbersThatAreNotFiniteAreNoReadings) {
  for (std::string word : {"inf", "-inf", "nan", "infinity", "NAN"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(duration("Duration: " + word + ":00:00, start"), std::nullopt);
    EXPECT_EQ(duration("Duration: 00:00:" + word), std::nullopt);
    EXPECT_EQ(max_volume(kVolumeLine + "max_volume: " + word + " dB\n" + kVolumeLine + "max_volume: -3.5 dB"), -3.5);
    EXPECT_EQ(silences(kSilenceLine + "silence_start: " + word + "\n" + kSilenceLine + "silence_end: 3"),
              std::vector<Silence>{});
    EXPECT_EQ(silences(kSilenceLine + "silence_start: 1\n" + kSilenceLine + "silence_end: " + word),
              std::vector<Silence>{});
  }
}

// The readers' own rules on texts no fixture shows.
TEST(FfmpegProbes, EdgesOfTheRules) {
  EXPECT_EQ(duration("  Duration: 01:02:03.5, start: 0"), 3723.5);
  EXPECT_EQ(duration("Duration: 02:03.5, start"), std::nullopt) << "three parts are needed";
  EXPECT_EQ(duration("Duration: 1:2:3:4, start"), std::nullopt);
  EXPECT_EQ(duration("Duration: 00:xx:01, start"), std::nullopt);
  EXPECT_EQ(duration("Duration: 00:00:07"), 7.0) << "no comma: the rest of the text";
  EXPECT_EQ(duration("Duration: 00:00:02.00, x\nDuration: 00:00:09.00, x"), 2.0) << "the first one";
  EXPECT_EQ(duration("Duration:00: 01 :02.50, start"), 62.5) << "parts are trimmed";
  EXPECT_EQ(duration("Duration: 00:00:02 Duration: 00:00:09, x"), 2.0) << "a second one ends the first";
  // The input's metadata stands above ffmpeg's own line, a value of several
  // lines continued under its key: only a line that begins with the word is
  // ffmpeg's (a day-long length read from a title had a meeting cut into 144 slices).
  EXPECT_EQ(duration("Input #0, mp3, from 'a.mp3':\n  Metadata:\n    title           : Duration: 24:00:00.00, x\n"
                     "    comment         : a\n                    :   Duration: 88:00:00.00, y\n"
                     "  Duration: 00:00:01.04, start: 0.025057, bitrate: 66 kb/s\n"),
            1.04);
  EXPECT_EQ(duration("title : Duration: 00:00:09.00, x"), std::nullopt);

  EXPECT_EQ(max_volume(kVolumeLine + "max_volume: loud dB\n" + kVolumeLine + "max_volume: -3.5 dB"), -3.5)
      << "the first line with a number";
  EXPECT_EQ(max_volume(kVolumeLine + "mean_volume: -20 dB"), std::nullopt);

  // A start that is not a number clears the open one; an end without a start adds nothing.
  EXPECT_EQ(silences(kSilenceLine + "silence_end: 1\n" + kSilenceLine + "silence_start: 2\n" + kSilenceLine +
                     "silence_start: x\n" + kSilenceLine + "silence_end: 3\n"),
            std::vector<Silence>{});
  EXPECT_EQ(silences(kSilenceLine + "silence_start: 1\n" + kSilenceLine + "silence_start: 2\n" + kSilenceLine +
                     "silence_end: 3"),
            (std::vector<Silence>{{2, 3}}));
  EXPECT_EQ(silences(kSilenceLine + "silence_start: 1\r\n" + kSilenceLine + "silence_end: 2\r\n"),
            (std::vector<Silence>{{1, 2}}));

  // The readings beside the input's metadata, which a file chooses: only
  // the program's own lines count (a title read as the loudness had a spoken
  // slice of a meeting dropped as silence).
  const std::string metadata =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'v.mp4':\n  Metadata:\n    title           : Audio: x\n"
      "                    :   Stream #0:1: Audio: aac\n                    : max_volume: -99.0 dB\n"
      "    Stream #0:1     : Audio: aac\n    comment         : [x] silence_start: 0\n"
      "  Duration: 00:00:01.00, start: 0.000000, bitrate: 24 kb/s\n"
      "  Stream #0:0[0x1](und): Video: h264 (High), yuv444p, 64x64, 5 fps\n";
  EXPECT_FALSE(has_audio(metadata));
  EXPECT_TRUE(has_audio(metadata + "  Stream #0:1[0x2](und): Audio: aac (LC), 44100 Hz, mono\n"));
  EXPECT_EQ(max_volume(metadata), std::nullopt);
  EXPECT_EQ(max_volume(metadata + kVolumeLine + "max_volume: -3.5 dB\n"), -3.5);
  EXPECT_EQ(silences(metadata + kSilenceLine + "silence_start: 0.5\n" + kSilenceLine +
                     "silence_end: 1 | silence_duration: 0.5\n"),
            (std::vector<Silence>{{0.5, 1}}));

  EXPECT_EQ(yavg("YAVG: 12.5 and YAVG =  20"), 20.0);
  EXPECT_EQ(yavg("YAVG=abc"), std::nullopt);
  EXPECT_EQ(yavg("lavfi.signalstats.YAVG=15.99\n"), 15.99);

  EXPECT_EQ(last_line(""), "");
  EXPECT_EQ(last_line("one\ntwo\r\n\n"), "two");
  EXPECT_EQ(last_line("only"), "only");
}

// A stand-in for ffmpeg at the place `ffmpeg_cli` looks first.
fs::path stand_in(const fs::path& runtime, const std::string& script) {
  const fs::path program = runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg";
  fs::create_directories(program.parent_path());
  testsupport::write_file(program, script);
  ::chmod(program.c_str(), 0755);
  return program;
}

TEST(FfmpegRun, StatusOutputsAndAProgramThatCannotStart) {
  testsupport::TempDir dir;
  const fs::path runtime = dir / "runtime";
  stand_in(runtime,
           "#!/bin/sh\n"
           "read line && echo \"stdin was not empty\" >&2\n"
           "printf 'out:%s|' \"$@\"\n"
           "printf 'first\\n\\377 last\\n' >&2\n"
           "exit 3\n");
  ffmpeg::Run ran = run(runtime, {"-i", "a b", "scale=-2:'min(720,ih)'"}, kProbeLimit);
  ASSERT_TRUE(ran.started()) << *ran.not_started;
  EXPECT_FALSE(ran.succeeded());
  EXPECT_EQ(ran.exit.code, 3);
  EXPECT_EQ(ran.out, "out:-i|out:a b|out:scale=-2:'min(720,ih)'|") << "each argument whole, no shell";
  EXPECT_EQ(ran.err, "first\n\xEF\xBF\xBD last\n") << "invalid UTF-8 replaced";
  EXPECT_EQ(last_line(ran.err), "\xEF\xBF\xBD last");

  // Present but not executable: the program cannot be started, which is no exit status.
  ::chmod((runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg").c_str(), 0644);
  ffmpeg::Run refused = run(runtime, {"-version"}, kProbeLimit);
  ASSERT_FALSE(refused.started());
  EXPECT_EQ(*refused.not_started, "Permission denied");
  EXPECT_FALSE(refused.succeeded());
}

// A program that never ends, with a child of its own in its group: at the
// deadline both are gone, what it printed before is kept, and the run is a
// failure that says how long it was given.
TEST(FfmpegRun, AtTheDeadlineTheWholeGroupIsEndedAndTheRunFails) {
  testsupport::TempDir dir;
  const fs::path runtime = dir / "runtime";
  const fs::path pids = dir / "pids";
  stand_in(runtime,
           "#!/bin/sh\n"
           "sleep 86400 &\n"
           "echo $! > \"$1.part\"; echo $$ >> \"$1.part\"; mv \"$1.part\" \"$1\"\n"
           "echo 'Duration: 00:00:01.00, start' >&2\n"
           "wait\n");
  const auto began = std::chrono::steady_clock::now();
  ffmpeg::Run ran = run(runtime, {pids.string()}, std::chrono::milliseconds(2500));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ASSERT_TRUE(ran.started()) << *ran.not_started;
  EXPECT_TRUE(ran.timed_out);
  EXPECT_FALSE(ran.finished());
  EXPECT_FALSE(ran.succeeded());
  EXPECT_EQ(ran.overdue(), "не закончил за 3 с");
  EXPECT_EQ(duration(ran.err), 1.0) << "what it wrote before is kept";

  std::istringstream in(testsupport::read_file(pids));
  long grandchild = 0, program = 0;
  in >> grandchild >> program;
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(program, 0);
  EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::running(grandchild); }));
  EXPECT_FALSE(testsupport::running(program));
}

TEST(FfmpegRun, CommandNamesTheRuntimeProgramElseTheBareName) {
  testsupport::TempDir dir;
  EXPECT_EQ(command(dir / "runtime").program, "ffmpeg");
  const fs::path program = stand_in(dir / "runtime", "#!/bin/sh\n");
  common::child::Command cmd = command(dir / "runtime");
  EXPECT_EQ(cmd.program, program.string());
  EXPECT_EQ(cmd.in, common::child::Stdio::Null);
  EXPECT_EQ(cmd.out, common::child::Stdio::Pipe);
  EXPECT_EQ(cmd.err, common::child::Stdio::Pipe);
}

// Debian's ffmpeg, with the input options for outside media: the files guests
// and providers send still open, named the way the callers name them; a
// playlist or a concat list does not.
TEST(FfmpegOutsideInput, RealMediaOpensAndListsOfOtherFilesDoNot) {
  testsupport::TempDir dir;
  const fs::path runtime = dir / "runtime";
  auto make = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"-v", "error", "-y"});
    args.push_back((dir / name).string());
    ffmpeg::Run made = run(runtime, args, kClipLimit);
    ASSERT_TRUE(made.succeeded()) << name << ": " << made.err;
  };
  // A photo as a camera makes it: large enough that ffmpeg's first look at
  // its head cannot tell the content, so the ".jpg" name decides the demuxer.
  make("photo.jpg", {"-f", "lavfi", "-i", "testsrc2=s=640x480,noise=alls=60:allf=t", "-frames:v", "1", "-q:v", "2"});
  make("small.jpg", {"-f", "lavfi", "-i", "testsrc=s=32x32", "-frames:v", "1"});
  make("picture.png", {"-f", "lavfi", "-i", "testsrc=s=32x32", "-frames:v", "1"});
  make("picture.webp", {"-f", "lavfi", "-i", "testsrc=s=32x32", "-frames:v", "1"});
  make("voice.ogg", {"-f", "lavfi", "-i", "sine=d=0.2", "-ac", "1", "-ar", "48000", "-c:a", "libopus"});
  make("video.mp4", {"-f", "lavfi", "-i", "testsrc=s=32x32:d=0.2", "-f", "lavfi", "-i", "sine=d=0.2", "-shortest",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  make("video.mov", {"-f", "lavfi", "-i", "testsrc=s=32x32:d=0.2", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  make("video.webm", {"-f", "lavfi", "-i", "testsrc=s=32x32:d=0.2", "-c:v", "libvpx", "-b:v", "100k"});
  make("audio.mp3", {"-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "libmp3lame"});
  // Files as the callers name them: a photo in "кадр.jpg", any sound in
  // "исходник", any video in "до.mp4".
  struct Case {
    const char* file;
    const char* as;
  };
  const Case opens[] = {{"photo.jpg", "кадр.jpg"},    {"small.jpg", "кадр.jpg"}, {"picture.png", "кадр.jpg"},
                        {"picture.webp", "кадр.jpg"}, {"voice.ogg", "исходник"}, {"audio.mp3", "исходник"},
                        {"video.mp4", "исходник"},    {"video.mov", "до.mp4"},   {"video.webm", "до.mp4"},
                        {"video.mp4", "после.mp4"}};
  for (const Case& c : opens) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.as);
    common::files::WorkDir work(dir.path(), "open");
    fs::copy_file(dir / c.file, work / c.as);
    std::vector<std::string> args = outside_input(work / c.as);
    args.insert(args.end(), {"-f", "null", "-"});
    ffmpeg::Run ran = run(runtime, args, kProbeLimit);
    EXPECT_TRUE(ran.succeeded()) << ran.err;
  }

  // Lists that would make ffmpeg read other files: refused by format.
  testsupport::write_file(dir / "concat.mp4", "ffconcat version 1.0\nfile '" + (dir / "video.mp4").string() + "'\n");
  testsupport::write_file(dir / "list.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                                (dir / "video.mp4").string() + "\n#EXT-X-ENDLIST\n");
  for (const char* list : {"concat.mp4", "list.mp4"}) {
    std::vector<std::string> args = outside_input(dir / list);
    args.insert(args.end(), {"-f", "null", "-"});
    ffmpeg::Run ran = run(runtime, args, kProbeLimit);
    EXPECT_TRUE(ran.started());
    EXPECT_FALSE(ran.succeeded()) << list;
    EXPECT_NE(ran.err.find("not on whitelist"), std::string::npos) << ran.err;
  }
}

}  // namespace media_ffmpeg_test
}  // namespace dedivu_duze::ffmpeg
