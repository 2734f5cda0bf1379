// The assembly steps on Debian's ffmpeg, ffprobe and fonts, with short clips;
// stand-ins in the runtime folder where what matters is what ffmpeg says or
// whether it was started at all.
#include <chrono>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/shoot/video/assemble.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace video_assemble_test {

using namespace zizada_vazuvora;
using namespace testsupport;
using video::Error;

// A clip made by Debian's ffmpeg from a lavfi source.
void make(const fs::path& out, const std::vector<std::string>& source) { ASSERT_NO_THROW(lavfi(out, source)); }
// The test source runs at 30 fps for whole seconds, and `size` is given as WxH, such as "360x640".
void clip(const fs::path& out, const std::string& size, int seconds) {
  make(out, {"testsrc=size=" + size + ":rate=30:duration=" + std::to_string(seconds), "-c:v", "libx264", "-preset",
             "ultrafast", "-pix_fmt", "yuv420p"});
}

// The first frame as raw RGB bytes.
std::string frame(const fs::path& file) {
  // Only the first frame is decoded, to rgb24 on stdout, so two clips can be compared byte for
  // byte. A failed decode is recorded, but its output is still returned.
  auto r = run(
      {"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Each test gets a fresh TempDir, and `places` puts the runtime folder inside it, where `stand_in`
// writes its scripts.
class Assembly : public testing::Test {
 protected:
  // A stand-in for ffmpeg (or ffprobe) in the runtime folder: a shell script.
  void stand_in(const std::string& name, const std::string& body) {
    // The script is made executable by its owner only, and its body follows a "#!/bin/sh" line.
    const fs::path p = places.runtime / "ffmpeg/node_modules/ffmpeg-static" / name;
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  // If the step returns normally, a test failure is added and a placeholder Error::other is
  // returned, so the caller's checks still run.
  Error failure(const std::function<void()>& step) {
    try {
      step();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "the step did not fail";
    return Error::other("");
  }

  TempDir dir;
  encode::Places places{dir / "runtime", std::nullopt};
};

// The C++ strings hold backslash escapes that printf in the script turns into newlines and
// carriage returns. The cases cover empty stderr, a CRLF line with surrounding spaces, and blank
// trailing lines.
TEST_F(Assembly, RunTellsWhyFfmpegFailed) {
  const struct {
    const char* stderr_text;
    std::string says;
  } cases[] = {
      {"", "ffmpeg не справился: причина неизвестна"},
      {"first\\n  second line \\r\\n", "ffmpeg не справился: second line"},
      {"only\\n\\n", "ffmpeg не справился: only"},
  };
  for (const auto& c : cases) {
    stand_in("ffmpeg", std::string("printf '") + c.stderr_text + "' >&2\nexit 1\n");
    auto e = failure([&] { video::normalize(places, dir / "in.mp4", 5, dir / "out.mp4"); });
    EXPECT_EQ(e.kind(), Error::Kind::Ffmpeg);
    EXPECT_EQ(e.what(), c.says);
  }
  // A program path that does not exist never starts, which `run` reports as Io rather than Ffmpeg.
  common::child::Command missing;
  missing.program = (dir / "нет/ffmpeg").string();
  auto e = failure([&] { video::run(missing); });
  EXPECT_EQ(e.kind(), Error::Kind::Io) << e.what();
}

// A 2 s portrait clip is padded to 5 s, and a 7 s landscape clip is scaled up, cropped and cut to
// 5 s; both must come out as one H.264 stream at 1080x1920 and 30 fps.
TEST_F(Assembly, NormalizeMakesEveryClipTheSame) {
  const struct {
    const char* why;
    std::string size;
    int seconds;
  } cases[] = {
      {"a short clip ends on its frozen last frame", "360x640", 2},
      {"a long landscape clip is cut and covered", "640x360", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    clip(dir / "in.mp4", c.size, c.seconds);
    video::normalize(places, dir / "in.mp4", 5, dir / "out.mp4");
    auto p = probe(dir / "out.mp4");
    ASSERT_EQ(p["streams"].size(), 1u) << p.dump();  // no sound
    const auto& v = p["streams"][0];
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], 1080);
    EXPECT_EQ(v["height"], 1920);
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(v["pix_fmt"], "yuv420p");
    EXPECT_NEAR(seconds_of(p), 5.0, 0.05);
  }
}

// A text playlist saved as .mp4 names a segment on a local listener; because the clip is opened
// only as its container, ffmpeg must fail without connecting.
TEST_F(Assembly, AClipThatIsAPlaylistFetchesNothing) {
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.fd);
  ASSERT_EQ(::listen(listener.fd.get(), 4), 0);
  write_file(dir / "clip.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://127.0.0.1:" +
                                   std::to_string(listener.port) + "/seg.ts\n#EXT-X-ENDLIST\n");
  auto e = failure([&] { video::normalize(places, dir / "clip.mp4", 5, dir / "out.mp4"); });
  EXPECT_EQ(e.kind(), Error::Kind::Ffmpeg) << e.what();
  // Nobody came knocking: the listener has no connection waiting.
  pollfd waiting{listener.fd.get(), POLLIN, 0};
  // A zero timeout makes poll return at once, and 0 means no connection is pending on the
  // listening socket.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
}

// Each pair is a size and its expected width, for example 48 gives 936 / 26.4 = 35.45, so 35.
TEST(Captions, SizeAndWrap) {
  const std::pair<unsigned, unsigned> widths[] = {{64, 26}, {60, 28}, {56, 30}, {52, 32}, {48, 35},
                                                  {44, 38}, {40, 42}, {36, 47}, {34, 50}};
  for (auto [size, chars] : widths) EXPECT_EQ(video::width(size), chars) << size;

  // At 40 characters this word is longer than the 32-character width at 52 points, so it sits on
  // its own line.
  const std::string long_word(40, 'w');
  // Four words of 20: one a line down to 44 points, two a line at 40.
  const std::string w[] = {std::string(20, 'a'), std::string(20, 'b'), std::string(20, 'c'), std::string(20, 'd')};
  const struct {
    const char* why;
    std::string text;
    bool big;
    video::Layout layout;
  } cases[] = {
      {"short, one line", "Кот смотрит на море", false, {52, {"Кот смотрит на море"}}},
      {"the ad beat is big", "Купи кота", true, {64, {"Купи кота"}}},
      {"white space of any kind breaks", " a\u00a0 b\n\tc ", false, {52, {"a b c"}}},
      {"a long word stands alone", "a " + long_word + " b", false, {52, {"a", long_word, "b"}}},
      {"counted in characters: 32 fit at 52",
       std::string(16, 'x') + " " + "ёёёёёёёёёёёёёёё",
       false,
       {52, {std::string(16, 'x') + " " + "ёёёёёёёёёёёёёёё"}}},
      {"four lines shrink until fewer are needed",
       w[0] + " " + w[1] + " " + w[2] + " " + w[3],
       false,
       {40, {w[0] + " " + w[1], w[2] + " " + w[3]}}},
  };
  for (const auto& c : cases) EXPECT_EQ(video::lay_out(c.text, c.big), c.layout) << c.why;

  // At 34 a caption keeps every line it needs.
  std::string many;
  // Each of the five words is 45 characters. Even at 34 points (width 50), two of them plus a
  // space need 91 characters, so every word stays alone and the size stops at 34 with 5 lines.
  for (int i = 0; i < 5; ++i) many += std::string(45, static_cast<char>('a' + i)) + " ";
  auto smallest = video::lay_out(many, false);
  EXPECT_EQ(smallest.size, 34u);
  EXPECT_EQ(smallest.lines.size(), 5u);
}

TEST(Captions, EscapeAndFilter) {
  EXPECT_EQ(video::escape("a\\b it's 50% c:d"), "a\\\\b it’s 50\\% c\\:d");
  // The big layout gives size 64 and y=h-th-220, and the font path's ':' is given a backslash.
  EXPECT_EQ(video::caption_filter("Купи: 5%", true, fs::path("C:/Windows/Fonts/arial.ttf")),
            "drawtext=fontfile='C\\:/Windows/Fonts/arial.ttf':text='Купи\\: 5\\%':fontcolor=white:fontsize=64:"
            "line_spacing=12:box=1:boxcolor=black@0.55:boxborderw=22:x=(w-text_w)/2:y=h-th-220:expansion=none");
  // With no font, the fontfile option is left out entirely.
  EXPECT_EQ(video::caption_filter("a", false, std::nullopt),
            "drawtext=text='a':fontcolor=white:fontsize=52:line_spacing=12:box=1:boxcolor=black@0.55:boxborderw=22:"
            "x=(w-text_w)/2:y=h-th-160:expansion=none");
}

// The caption as drawn equals the same text drawn from a file, unevaluated.
TEST_F(Assembly, ACaptionIsDrawnAsWritten) {
  // A real font is required here, so the glyphs drawn by both routes are the same.
  const auto font = video::caption_font();
  ASSERT_TRUE(font) << "fonts-dejavu-core is not installed";
  make(dir / "in.mp4", {"color=c=navy:size=1080x1920:rate=30:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p"});
  // The caption holds every character that escape() changes, plus "%{pts}", which expansion would
  // evaluate. It must lay out into two lines so the reference file can be built from them.
  const std::string caption = "Проценты и знаки: 50% и %{pts} и a\\b c:d it's";
  const auto layout = video::lay_out(caption, false);
  ASSERT_EQ(layout.lines.size(), 2u);
  video::draw(places, dir / "in.mp4", caption, false, dir / "drawn.mp4");

  // The reference: the lines from a file, the apostrophe as ’.
  std::string text = layout.lines[0] + "\n" + layout.lines[1];
  // Only the apostrophe is changed, as escape() does. textfile reads the rest as it stands, so the
  // reference needs none of the filter escaping.
  for (std::size_t at; (at = text.find('\'')) != std::string::npos;) text.replace(at, 1, "’");
  write_file(dir / "caption.txt", text);
  // These are the drawtext options and encoder settings that draw() uses for a small caption, with
  // textfile in place of text.
  auto ref = run({"ffmpeg", "-v", "error", "-y", "-i", (dir / "in.mp4").string(), "-vf",
                  "drawtext=fontfile='" + font->string() + "':textfile='" + (dir / "caption.txt").string() +
                      "':fontcolor=white:fontsize=52:line_spacing=12:box=1:boxcolor=black@0.55:boxborderw=22:"
                      "x=(w-text_w)/2:y=h-th-160:expansion=none",
                  "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-an",
                  (dir / "ref.mp4").string()});
  ASSERT_EQ(ref.status, 0) << ref.err;
  // Equal first frames show the escaped text drew the same glyphs, and the inequality with the
  // input shows something was drawn.
  EXPECT_EQ(frame(dir / "drawn.mp4"), frame(dir / "ref.mp4"));
  EXPECT_NE(frame(dir / "drawn.mp4"), frame(dir / "in.mp4"));

  // And ffmpeg has nothing to say about the filter.
  auto quiet = run({"ffmpeg", "-v", "error", "-y", "-i", (dir / "in.mp4").string(), "-vf",
                    video::caption_filter(caption, false, font), "-frames:v", "1", "-f", "null", "-"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(Assembly, ConcatJoinsByCopy) {
  // The apostrophe in the folder name exercises the quoting in concat_list.
  const fs::path folder = dir / "it's";
  clip(folder / "01.mp4", "108x192", 5);
  clip(folder / "02.mp4", "108x192", 5);
  video::concat(places, {folder / "01.mp4", folder / "02.mp4"}, folder / "ролик.mp4");
  // Two 5 s clips joined by copy last 10 s, and the list file is gone afterwards.
  EXPECT_NEAR(seconds_of(probe(folder / "ролик.mp4")), 10.0, 0.05);
  EXPECT_FALSE(fs::exists(folder / "кадры.txt"));

  EXPECT_EQ(video::concat_list({"/a/it's/1.mp4", "/b/2.mp4"}), "file '/a/it'\\''s/1.mp4'\nfile '/b/2.mp4'");

  // One clip is copied and ffmpeg is not started.
  stand_in("ffmpeg", "echo \"$@\" >> '" + (dir / "ffmpeg.log").string() + "'\nexit 1\n");
  video::concat(places, {folder / "01.mp4"}, folder / "один.mp4");
  EXPECT_EQ(read_file(folder / "один.mp4"), read_file(folder / "01.mp4"));
  EXPECT_FALSE(fs::exists(dir / "ffmpeg.log"));

  fs::remove(places.runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg");
  auto e = failure([&] { video::concat(places, {}, folder / "пусто.mp4"); });
  EXPECT_EQ(e.kind(), Error::Kind::Ffmpeg) << e.what();
  EXPECT_FALSE(fs::exists(folder / "кадры.txt"));
}

// Two 1 s tones, starting at 0 s and 3 s, are laid under a 6 s silent reel.
TEST_F(Assembly, TheVoiceIsMixedUnderTheReel) {
  const fs::path shoot = dir / "video/кот";
  make(shoot / "a.mp3", {"sine=frequency=440:duration=1", "-c:a", "libmp3lame"});
  make(shoot / "b.mp3", {"sine=frequency=660:duration=1", "-c:a", "libmp3lame"});
  clip(shoot / "ролик.mp4", "108x192", 6);
  const std::vector<video::Реплика> lines = {{shoot / "a.mp3", 0}, {shoot / "b.mp3", 3}};
  EXPECT_EQ(video::mix_graph(lines),
            "[0:a]aresample=44100,adelay=0|0[р0];[1:a]aresample=44100,adelay=3000|3000[р1];[р0][р1]"
            "amix=inputs=2:normalize=0:dropout_transition=0,apad");

  // A mix that fails leaves the silent reel as it was.
  const std::string silent = read_file(shoot / "ролик.mp4");
  // The missing MP3 makes the mix fail before the rename, so the reel's bytes stay the same.
  auto e = failure([&] { video::свести(places, {{shoot / "нет.mp3", 0}}, 6, shoot, shoot / "ролик.mp4"); });
  EXPECT_EQ(e.kind(), Error::Kind::Ffmpeg) << e.what();
  EXPECT_EQ(read_file(shoot / "ролик.mp4"), silent);

  video::свести(places, lines, 6, shoot, shoot / "ролик.mp4");
  auto p = probe(shoot / "ролик.mp4");
  ASSERT_EQ(p["streams"].size(), 2u) << p.dump();
  std::set<std::string> codecs;
  for (const auto& s : p["streams"]) codecs.insert(s["codec_name"].get<std::string>());
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"}));
  // The reel keeps its 6 s length with one H.264 and one AAC stream, the track remains in the
  // voice folder, and the side file is gone after the rename.
  EXPECT_NEAR(seconds_of(p), 6.0, 0.1);
  EXPECT_TRUE(fs::exists(shoot / "голос/дорожка.mp3"));
  EXPECT_FALSE(fs::exists(shoot / "ролик-с-голосом.mp4"));
}

// ffprobe's one line as a length: a number, else none, so that ffmpeg is
// asked; a word such as "nan" or "inf" is no length.
TEST(FfprobeLength, IsTheWholeAnswerAsAFiniteNumber) {
  // Trailing "\r\n" and a leading '+' are accepted, while any trailing word, "N/A" and the
  // non-finite spellings give none.
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"1.044898\n", 1.044898}, {" +62.5 \r\n", 62.5},   {"N/A\n", std::nullopt}, {"", std::nullopt},
      {"1.5 s", std::nullopt},  {"nan\n", std::nullopt}, {"inf", std::nullopt},   {"-infinity", std::nullopt},
  };
  for (const auto& [out, seconds] : cases) EXPECT_EQ(video::секунды_ffprobe(out), seconds) << out;
}

TEST_F(Assembly, DurationAsksFfprobeThenFfmpeg) {
  make(dir / "line.mp3", {"sine=duration=1", "-c:a", "libmp3lame"});
  auto real = video::длительность(places, dir / "line.mp3");
  ASSERT_TRUE(real);
  EXPECT_NEAR(*real, 1.0, 0.1);

  stand_in("ffprobe", "echo 'not a number'\nexit 1\n");
  stand_in("ffmpeg", "echo 'Input #0, mp3\n  Duration: 00:01:02.50, start: 0.000000, bitrate: 1 kb/s' >&2\nexit 1\n");
  EXPECT_EQ(video::длительность(places, dir / "line.mp3"), 62.5);
  stand_in("ffmpeg", "exit 1\n");
  EXPECT_EQ(video::длительность(places, dir / "line.mp3"), std::nullopt);
}

}  // namespace video_assemble_test
