// A reel assembled from made-up clips, as the montage assembles one: six
// 5-second testsrc clips (720×1280, 24 fps) brought to 1080×1920, five of
// them captioned (the last drawn big, as an ad), joined, and five voice lines
// (2-second MP3 tones, one a shot) measured and mixed under the 30-second
// reel. Each run prints its wall time and how much of it was not ffmpeg's or
// ffprobe's own: both are reached through a wrapper in the runtime folder that
// notes each run's wall time (the wrapper's own start is counted as ours, so
// the figure is an upper bound). Then the captioned shots each in one ffmpeg
// pass (the scaling and the caption filters chained) beside the two passes
// they take now.
// Usage: assemble_bench RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "common/child.hpp"
#include "common/files.hpp"
#include "zizada_vazuvora/shoot/encode.hpp"
#include "zizada_vazuvora/shoot/video/assemble.hpp"

namespace {

namespace fs = std::filesystem;
namespace video = zizada_vazuvora::video;
using Clock = std::chrono::steady_clock;

constexpr int kShots = 6;
constexpr std::uint32_t kSeconds = 5;
const char* const kCaptions[] = {
    "Кот выходит на берег и смотрит на море",           "Волна подбирается к лапам — кот не отступает",
    "50% пены и ни капли страха: it's his beach",       "Солнце садится, а кот всё ещё сторожит свой камень",
    "Кошачий корм «Прибой» — в каждом магазине у моря",
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  throw std::runtime_error(fmt::format("{} not found on PATH", name));
}

// Runs the real program with the given arguments; throws when it fails.
void plain(const std::string& program, std::vector<std::string> args) {
  common::child::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  video::run(std::move(cmd));
}

// A wrapper at `at` that runs `real` and appends its wall time in
// nanoseconds to `log`.
void wrapper(const fs::path& at, const std::string& real, const fs::path& log) {
  common::files::write_atomic(at,
                              fmt::format("#!/bin/sh\ns=$(date +%s%N)\n'{}' \"$@\"\nrc=$?\ne=$(date +%s%N)\n"
                                          "echo $((e - s)) >> '{}'\nexit $rc\n",
                                          real, log.string()),
                              0755);
}

// The ffmpeg and ffprobe wall times the log has gathered, in seconds; the log emptied.
double drain(const fs::path& log) {
  double total = 0;
  if (auto text = common::files::read_if_exists(log)) {
    for (std::string_view rest = *text; !rest.empty();) {
      auto nl = rest.find('\n');
      total += std::stod(std::string(rest.substr(0, nl))) / 1e9;
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
  fs::remove(log);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: assemble_bench RUNS\n", stderr);
    return 2;
  }
  try {
    const int runs = std::stoi(argv[1]);
    common::files::WorkDir dir{fs::temp_directory_path(), "assemble-bench"};
    const std::string ffmpeg = on_path("ffmpeg"), ffprobe = on_path("ffprobe");

    // The material: not measured.
    std::vector<fs::path> clips;
    std::vector<video::Реплика> lines;
    for (int i = 0; i < kShots; ++i) {
      clips.push_back(dir / fmt::format("clip{}.mp4", i + 1));
      plain(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i",
                     fmt::format("testsrc=size=720x1280:rate=24:duration={}", kSeconds), "-c:v", "libx264", "-preset",
                     "veryfast", "-pix_fmt", "yuv420p", clips.back().string()});
      if (i == kShots - 1) break;
      lines.emplace_back(dir / fmt::format("line{}.mp3", i + 1), i * kSeconds);
      plain(ffmpeg,
            {"-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("sine=frequency={}:duration=2", 300 + 60 * i),
             "-c:a", "libmp3lame", "-b:a", "128k", lines.back().first.string()});
    }

    const zizada_vazuvora::encode::Places places{dir / "runtime", std::nullopt};
    const fs::path tools = places.runtime / "ffmpeg" / "node_modules" / "ffmpeg-static";
    const fs::path log = dir / "runs.log";
    wrapper(tools / "ffmpeg", ffmpeg, log);
    wrapper(tools / "ffprobe", ffprobe, log);

    double captioned_two = 0;
    for (int run = 1; run <= runs; ++run) {
      const fs::path folder = dir / fmt::format("shoot{}", run);
      fs::create_directories(folder / "монтаж");
      std::vector<fs::path> parts;
      double two = 0;
      const auto start = Clock::now();
      for (int i = 0; i < kShots; ++i) {
        const auto shot = Clock::now();
        const fs::path normal = folder / "монтаж" / fmt::format("{:02}.mp4", i + 1);
        video::normalize(places, clips[i], kSeconds, normal);
        parts.push_back(normal);
        if (i < kShots - 1) {
          const fs::path drawn = folder / "монтаж" / fmt::format("{:02}-титр.mp4", i + 1);
          video::draw(places, normal, kCaptions[i], i == kShots - 2, drawn);
          parts.back() = drawn;
          two += since(shot);
        }
      }
      for (const auto& line : lines)
        if (!video::длительность(places, line.first)) throw std::runtime_error("a voice line has no length");
      const fs::path reel = folder / "ролик.mp4";
      video::concat(places, parts, reel);
      video::свести(places, lines, kShots * kSeconds, folder, reel);
      const double wall = since(start), own = drain(log);
      std::printf(
          "run %d: %d shots, %u s reel: wall %.2f s, ffmpeg and ffprobe %.2f s, beyond them %.3f s (%.2f %%, "
          "target under 5 %%)\n",
          run, kShots, kShots * kSeconds, wall, own, wall - own, 100 * (wall - own) / wall);
      captioned_two = run == 1 ? two : std::min(captioned_two, two);
    }

    // The captioned shots in one pass each: normalize's filters with draw's
    // chained after them, the same encoder.
    const auto font = video::caption_font();
    double best_one = 0;
    for (int run = 1; run <= runs; ++run) {
      double one = 0;
      for (int i = 0; i < kShots - 1; ++i) {
        const std::string filter = fmt::format(
            "scale=1080:1920:force_original_aspect_ratio=increase,         crop=1080:1920,fps=30,setsar=1,"
            "tpad=stop_mode=clone:stop_duration={},{}",
            kSeconds, video::caption_filter(kCaptions[i], i == kShots - 2, font));
        const auto start = Clock::now();
        plain(ffmpeg, {"-v", "error", "-y", "-i", clips[i].string(), "-vf", filter, "-t", std::to_string(kSeconds),
                       "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-an",
                       (dir / fmt::format("one{}.mp4", i + 1)).string()});
        one += since(start);
      }
      best_one = run == 1 ? one : std::min(best_one, one);
    }
    std::printf("5 captioned shots, best of %d: normalize then draw %.2f s; one pass each %.2f s (%.2f×)\n", runs,
                captioned_two, best_one, best_one / captioned_two);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "assemble_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
