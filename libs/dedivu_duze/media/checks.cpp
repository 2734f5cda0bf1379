#include "dedivu_duze/media/checks.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/media/ffmpeg.hpp"
#include "dedivu_duze/spending/fal.hpp"

namespace dedivu_duze::guestprompt {

namespace {

// `args` followed by the input options of an outside file.
std::vector<std::string> with_input(std::vector<std::string> args, const fs::path& path) {
  std::vector<std::string> input = ffmpeg::outside_input(path);
  args.insert(args.end(), input.begin(), input.end());
  return args;
}

}  // namespace

common::child::Command ffmpeg(const fs::path& runtime) { return ffmpeg::command(runtime); }

common::files::WorkDir свой_каталог(std::string_view label, const fs::path& temp) {
  return common::files::WorkDir(temp, label);
}

bool looks_blank(std::string_view picture, const fs::path& runtime, const fs::path& temp) {
  if (picture.empty()) return true;
  ffmpeg::Run ran;
  try {
    common::files::WorkDir dir = свой_каталог("проверка-кадра", temp);
    fs::path frame = dir.write("кадр.jpg", picture);
    std::vector<std::string> args = with_input({"-v", "info"}, frame);
    // Luma in full range (0..255) whatever the picture's kind: a PNG or WebP
    // would otherwise be measured in video range, where black is 16 and so
    // never below the threshold.
    args.insert(args.end(),
                {"-vf", "scale=out_range=full,format=yuvj444p,signalstats,metadata=print:key=lavfi.signalstats.YAVG",
                 "-f", "null", "-"});
    ran = ffmpeg::run(runtime, std::move(args), ffmpeg::kProbeLimit);
  } catch (const std::system_error&) {
    return false;  // no folder or no file: the harmless answer
  }
  if (!ran.finished()) return false;
  auto luma = ffmpeg::yavg(ran.err);
  return luma && *luma < kПорогЯркости;
}

bool есть_звук(const fs::path& path, const fs::path& runtime) {
  // No output is named, so ffmpeg describes the input and ends with an error
  // status, which says nothing here.
  ffmpeg::Run ran = ffmpeg::run(runtime, ffmpeg::outside_input(path), ffmpeg::kProbeLimit);
  return ran.finished() && ffmpeg::has_audio(ran.err);
}

std::string со_звуком_исходника(std::string_view source, std::string video, const fs::path& runtime,
                                const fs::path& temp) {
  constexpr std::string_view marker = "base64,";
  std::size_t at = source.find(marker);
  if (at == std::string_view::npos) return video;
  std::string before;
  try {
    before = fal::from_base64(source.substr(at + marker.size()));
  } catch (const fal::Base64Error&) {
    return video;  // no sound can be taken from a source that does not decode
  }

  try {
    common::files::WorkDir dir = свой_каталог("звук", temp);
    const fs::path source_file = dir.write("до.mp4", before);
    const fs::path video_file = dir.write("после.mp4", video);
    const fs::path joined = dir / "итог.mp4";
    if (есть_звук(video_file, runtime) || !есть_звук(source_file, runtime)) return video;

    std::vector<std::string> args = with_input(with_input({"-v", "error", "-y"}, video_file), source_file);
    args.insert(args.end(),
                {"-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-shortest", joined.string()});
    ffmpeg::Run ran = ffmpeg::run(runtime, std::move(args), ffmpeg::kClipLimit);
    if (!ran.started()) {
      common::out::line("звук исходника вернуть не вышло: {}", *ran.not_started);
      return video;
    }
    if (ran.timed_out) {
      common::out::line("звук исходника вернуть не вышло: ffmpeg {}", ran.overdue());
      return video;
    }
    if (!ran.exit.success()) {
      common::out::line("звук исходника вернуть не вышло: {}", common::unicode::trim(ran.err));
      return video;
    }
    if (auto result = common::files::read_if_exists(joined)) return std::move(*result);
  } catch (const std::system_error&) {
    // No folder, a file that could not be written or read: the video as it came.
  }
  return video;
}

}  // namespace dedivu_duze::guestprompt
