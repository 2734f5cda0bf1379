#include "dedivu_duze/media/checks.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/files.hpp"
#include "dedivu_duze/media/ffmpeg.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "fakes/listen.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::guestprompt {
namespace media_checks_test {

// Media made by Debian's ffmpeg from lavfi sources, small and short.
class Media : public ::testing::Test {
 protected:
  // The runtime folder has no ffmpeg of its own: the one on the PATH runs.
  fs::path runtime() const { return dir_ / "runtime"; }
  // The temporary folder handed to the checks; it must be empty after each.
  fs::path temp() const { return temp_; }

  std::string make(const std::string& name, std::vector<std::string> args) {
    const fs::path out = dir_ / "made" / name;
    fs::create_directories(out.parent_path());
    args.insert(args.begin(), {"-v", "error", "-y"});
    args.push_back(out.string());
    ffmpeg::Run made = ffmpeg::run(runtime(), args, ffmpeg::kClipLimit);
    EXPECT_TRUE(made.succeeded()) << name << ": " << made.err;
    return testsupport::read_file(out);
  }
  std::string picture(const std::string& name, const std::string& source) {
    return make(name, {"-f", "lavfi", "-i", source + (source.find('=') == std::string::npos ? "=" : ":") + "s=32x32",
                       "-frames:v", "1"});
  }
  std::string video(const std::string& name, double seconds, bool sound) {
    const std::string d = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=s=32x32:r=25:d=" + d};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=d=" + d, "-c:a", "aac"});
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    return make(name, args);
  }
  // What ffprobe says of the bytes: the stream kinds, one per line, and the length.
  std::pair<std::string, double> probe(const std::string& bytes) {
    const fs::path file = dir_ / "probe.mp4";
    testsupport::write_file(file, bytes);
    auto kinds = testsupport::run(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
    auto length = testsupport::run(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
    return {kinds.out, std::stod(length.out)};
  }
  // A stand-in for ffmpeg at the runtime path, made from a shell script.
  void stand_in(const std::string& script) {
    const fs::path program = runtime() / "ffmpeg/node_modules/ffmpeg-static/ffmpeg";
    fs::create_directories(program.parent_path());
    testsupport::write_file(program, "#!/bin/sh\n" + script);
    ::chmod(program.c_str(), 0755);
  }

  void TearDown() override { EXPECT_TRUE(fs::is_empty(temp_)) << "a working folder was left behind"; }

  testsupport::TempDir dir_;
  fs::path temp_ = [this] {
    fs::create_directories(dir_ / "tmp");
    return dir_ / "tmp";
  }();
};

TEST_F(Media, BlankPicturesWithTheRealProgram) {
  // Black in every kind of picture a model sends, though PNG and WebP are
  // read in video range.
  EXPECT_TRUE(looks_blank(picture("black.jpg", "color=c=black"), runtime(), temp()));
  EXPECT_TRUE(looks_blank(picture("black.png", "color=c=black"), runtime(), temp()));
  EXPECT_TRUE(looks_blank(picture("black.webp", "color=c=black"), runtime(), temp()));
  EXPECT_TRUE(looks_blank(picture("night.png", "color=c=0x0a0a0a"), runtime(), temp())) << "nearly black";
  EXPECT_FALSE(looks_blank(picture("pattern.jpg", "testsrc"), runtime(), temp()));
  EXPECT_FALSE(looks_blank(picture("pattern.webp", "testsrc"), runtime(), temp()));
  EXPECT_FALSE(looks_blank(picture("grey.png", "color=c=0x202020"), runtime(), temp())) << "dark but not black";
  EXPECT_FALSE(looks_blank("this is not a picture at all", runtime(), temp())) << "no YAVG: not blank";
}

TEST_F(Media, AnEmptyPictureIsBlankWithoutRunningAnything) {
  const fs::path marker = dir_ / "ffmpeg-ran";
  stand_in("touch '" + marker.string() + "'\n");
  EXPECT_TRUE(looks_blank("", runtime(), temp()));
  EXPECT_FALSE(fs::exists(marker));
  // The stand-in does run for a picture, and says nothing of its brightness.
  EXPECT_FALSE(looks_blank("x", runtime(), temp()));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Media, NoProgramAndNoTemporaryFolderGiveTheHarmlessAnswer) {
  stand_in("");
  ::chmod((runtime() / "ffmpeg/node_modules/ffmpeg-static/ffmpeg").c_str(), 0644);
  EXPECT_FALSE(looks_blank("x", runtime(), temp()));
  EXPECT_FALSE(есть_звук(temp() / "none.mp4", runtime()));
  fs::remove_all(runtime());
  EXPECT_FALSE(looks_blank(picture("black.jpg", "color=c=black"), runtime(), dir_ / "no-such-folder"));
  EXPECT_EQ(со_звуком_исходника(fal::data_uri("a", "video/mp4"), "b", runtime(), dir_ / "no-such-folder"), "b");
}

TEST_F(Media, SourceSoundPutBackOntoASilentRemake) {
  const std::string silent = video("silent.mp4", 1.0, false);
  const std::string source = video("source.mp4", 0.4, true);
  ::testing::internal::CaptureStdout();
  const std::string joined = со_звуком_исходника(fal::data_uri(source, "video/mp4"), silent, runtime(), temp());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto [kinds, length] = probe(joined);
  EXPECT_EQ(kinds, "video\naudio\n");
  EXPECT_LT(length, 0.7) << "cut to the shorter source";
  EXPECT_GT(length, 0.3);
}

TEST_F(Media, VideoComesBackByteForByteWhenThereIsNothingToDo) {
  const std::string silent = video("silent.mp4", 0.4, false);
  const std::string talking = video("talking.mp4", 0.4, true);
  struct Case {
    const char* what;
    std::string source;
    const std::string& video;
  };
  const Case cases[] = {
      {"remake already has sound", fal::data_uri(talking, "video/mp4"), talking},
      {"source has no sound", fal::data_uri(silent, "video/mp4"), silent},
      {"source is a plain URL", "https://example.invalid/source.mp4", silent},
      {"source is not base64", "data:video/mp4;base64,@@@", silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(со_звуком_исходника(c.source, c.video, runtime(), temp()), c.video);
  }
  EXPECT_TRUE(есть_звук(dir_ / "made" / "talking.mp4", runtime()));
  EXPECT_FALSE(есть_звук(dir_ / "made" / "silent.mp4", runtime()));
}

TEST_F(Media, AFailedJoinIsReportedAndTheVideoKept) {
  // The probes see sound in the source only; the join then fails.
  stand_in(
      "case \"$*\" in\n"
      "  *-map*) echo 'Conversion failed!' >&2; echo 'really failed' >&2; exit 1 ;;\n"
      "  *до.mp4) echo '  Stream #0:1: Audio: aac' >&2 ;;\n"
      "esac\n"
      "exit 1\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(со_звуком_исходника(fal::data_uri("source", "video/mp4"), "remade", runtime(), temp()), "remade");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "звук исходника вернуть не вышло: Conversion failed!\nreally failed\n");
}

// A guest "video" that is an HLS playlist of addresses: opening it must not
// reach the address, and every check gives its harmless answer.
TEST_F(Media, APlaylistFromOutsideFetchesNothing) {
  httplib::Server server;
  std::atomic<int> requests{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("", "video/mp2t");
  });
  std::thread loop;
  const int port = fakes::listen_on_loopback(server, loop, "segment server");
  const std::string playlist = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nhttp://127.0.0.1:{}/segment.ts\n"
      "#EXT-X-ENDLIST\n",
      port);
  const std::string silent = video("silent.mp4", 0.4, false);

  EXPECT_EQ(со_звуком_исходника(fal::data_uri(playlist, "video/mp4"), silent, runtime(), temp()), silent);
  EXPECT_FALSE(looks_blank(playlist, runtime(), temp()));
  testsupport::write_file(dir_ / "guest.mp4", playlist);
  EXPECT_FALSE(есть_звук(dir_ / "guest.mp4", runtime()));
  EXPECT_EQ(requests.load(), 0);

  // The playlist is a real trap: ffmpeg allowed to use the network fetches it.
  ffmpeg::run(runtime(), {"-protocol_whitelist", "file,http,tcp", "-i", (dir_ / "guest.mp4").string()},
              ffmpeg::kProbeLimit);
  EXPECT_GT(requests.load(), 0);
  server.stop();
  loop.join();
}

}  // namespace media_checks_test
}  // namespace dedivu_duze::guestprompt
