// Fuzz target: ffmpeg's standard error as its probe readers take it. The
// file's own metadata is printed there too, so any text may stand beside the
// lines they look for.
//
// Every number read (the duration, the peak volume, the silences, the average
// luma) is finite, but the end of a silence still open at the end; the
// duration comes from a line that begins with "Duration:"; the last line
// holds no line end and is where the text ends.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "dedivu_duze/media/ffmpeg.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ffmpeg = dedivu_duze::ffmpeg;
  const std::string_view err = fuzz::text(data, size);

  if (auto d = ffmpeg::duration(err)) {
    fuzz::check(std::isfinite(*d), "a duration that is no number");
    bool own = false;  // a line of ffmpeg's own: the word first, after spaces and tabs
    for (auto line : fuzz::split(err, '\n')) {
      const auto word = line.find_first_not_of(" \t");
      own = own || (word != std::string_view::npos && line.substr(word).starts_with("Duration:"));
    }
    fuzz::check(own, "a duration read from a line that is not ffmpeg's own");
  }
  (void)ffmpeg::has_audio(err);
  if (auto v = ffmpeg::max_volume(err)) fuzz::check(std::isfinite(*v), "a peak volume that is no number");
  for (const auto& s : ffmpeg::silences(err)) {
    fuzz::check(std::isfinite(s.start), "a silence that starts at no number");
    fuzz::check(std::isfinite(s.end) || s.end == std::numeric_limits<double>::max(),
                "a silence that ends at no number");
  }
  if (auto y = ffmpeg::yavg(err)) fuzz::check(std::isfinite(*y) && *y >= 0, "an average luma that is no number");

  const std::string last = ffmpeg::last_line(err);
  fuzz::check(last.find('\n') == std::string::npos && !last.ends_with('\r'), "a last line with its line end");
  std::string_view body = err;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  fuzz::check(body.ends_with(last), "the last line is not where the text ends");
  return 0;
}
