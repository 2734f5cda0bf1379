/*
 * Builds ffmpeg and ffprobe argument vectors for each step of assembling a reel and starts them
 * through `run`, which turns a failed start, a timeout or a non-zero exit into Error. Every step
 * composes its arguments in the same order: `outside_input` for media from elsewhere, then the
 * step's filter or options, then the shared `encoded()` settings where video is re-encoded, then
 * the output path last; `ffmpeg_command` then puts the program and the fixed flags in front.
 * Captions pass through `lay_out` (words, greedy `wrap`, sizes shrunk via `width`) and `escape`
 * before `caption_filter` formats the drawtext value. Voice lines go through `mix_graph` into a
 * track, which `свести` lays under the reel in a side file before renaming it over the reel.
 * `длительность` trusts ffprobe first and reads ffmpeg's stderr only when ffprobe gives no usable
 * number.
 */
#include "zizada_vazuvora/shoot/video/assemble.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/media/ffmpeg.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::video {

namespace ffmpeg = dedivu_duze::ffmpeg;
namespace unicode = common::unicode;

namespace {

// The containers media from outside is read as.
constexpr std::string_view kClipFormats = "mov";
// These are passed as the format list to `ffmpeg::outside_input`; `длительность` probes with the
// voice format as well.
constexpr std::string_view kVoiceFormats = "mp3";

// ffmpeg with "-v" "error" "-y" and the arguments.
common::child::Command ffmpeg_command(const encode::Places& places, std::vector<std::string> args) {
  common::child::Command cmd;
  cmd.program = encode::ffmpeg_path(places).string();
  cmd.args = {"-v", "error", "-y"};
  // The caller's arguments follow the fixed flags and are moved in rather than copied.
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return cmd;
}

// `a` is taken by value, so callers pass std::move(args) and the append reuses that buffer; `b` is
// appended in order.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The encoder settings every clip of a reel shares, so the join can copy.
const std::vector<std::string>& encoded() {
  // These settings are built once on first use, and both `normalize` and `draw` append them; "-an"
  // drops any audio, so a reel's sound comes only from `свести`.
  static const std::vector<std::string> settings = {"-c:v", "libx264",  "-preset", "veryfast", "-crf",
                                                    "20",   "-pix_fmt", "yuv420p", "-an"};
  return settings;
}

}  // namespace

// The checks run in this order: not started gives Io, timed out gives Ffmpeg with the overdue
// text, success returns, and anything else gives Ffmpeg with the trimmed last line of stderr. For
// example, stderr "first\n  second line \r\n" gives "second line".
void run(common::child::Command cmd, std::chrono::milliseconds limit) {
  ffmpeg::Run r = ffmpeg::run(std::move(cmd), limit);
  if (r.not_started) throw Error::io(*r.not_started);
  if (r.timed_out) throw Error::ffmpeg(r.overdue());
  if (r.exit.success()) return;
  std::string line(unicode::trim(ffmpeg::last_line(r.err)));
  throw Error::ffmpeg(line.empty() ? "причина неизвестна" : line);
}

void normalize(const encode::Places& places, const fs::path& input, std::uint32_t seconds, const fs::path& output) {
  // force_original_aspect_ratio=increase scales until both sides cover the target, so crop only
  // cuts overflow: 640x360 scales by 1920/360 to about 3413x1920 and is cropped to 1080 wide. tpad
  // adds `seconds` of the cloned last frame and "-t" cuts the result, so a 2 s clip becomes 5 s
  // and a 7 s clip is cut to 5 s.
  const std::string filter = fmt::format(
      "scale=1080:1920:force_original_aspect_ratio=increase,         crop=1080:1920,fps=30,setsar=1,"
      "tpad=stop_mode=clone:stop_duration={}",
      seconds);
  // The clip is outside media, so it is opened only through `outside_input` with the clip
  // container.
  std::vector<std::string> args = ffmpeg::outside_input(input, kClipFormats);
  args = joined(std::move(args), {"-vf", filter, "-t", std::to_string(seconds)});
  args = joined(std::move(args), encoded());
  args.push_back(output.string());
  video::run(ffmpeg_command(places, std::move(args)));
}

// The text is walked by decoded character, so a multi-byte sequence is copied whole and never
// compared byte by byte. For example, "it's 50% c:d" becomes "it’s 50\% c\:d".
std::string escape(std::string_view text) {
  std::string out;
  for (std::string_view rest = text; !rest.empty();) {
    auto d = unicode::decode(rest);
    std::string_view one = rest.substr(0, d.length);
    rest.remove_prefix(d.length);
    if (one == "\\") out += "\\\\";
    else if (one == "'") out += "’";
    else if (one == ":") out += "\\:";
    else if (one == "%") out += "\\%";
    else out += one;
  }
  return out;
}

// At 52 points this is 936 / 28.6 = 32.7, giving 32 characters; at 64 points it is 936 / 35.2 =
// 26.6, giving 26. The floor of 8 binds only above about 212 points, which `lay_out` never
// reaches.
unsigned width(unsigned size) {
  const float chars = 936.0f / (static_cast<float>(size) * 0.55f);
  return std::max(8u, static_cast<unsigned>(chars));
}

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::string_view rest = text; !rest.empty();) {
    auto d = unicode::decode(rest);
    std::string_view one = rest.substr(0, d.length);
    rest.remove_prefix(d.length);
    if (unicode::white_space(d.code)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += one;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// `length` counts the current line in Unicode characters, not bytes. A word joins the line when
// the line plus one space plus the word fits `width`; otherwise it starts a new line unsplit, even
// if it is longer than `width`. No words gives no lines.
std::vector<std::string> wrap(const std::vector<std::string>& words, unsigned width) {
  std::vector<std::string> lines;
  std::size_t length = 0;
  for (const auto& w : words) {
    const std::size_t n = unicode::length(w);
    // For example, at width 32 a line of 16 "x" plus a space plus 15 "ё" is exactly 32 characters
    // and fits, although the "ё" take 30 bytes.
    if (!lines.empty() && length + 1 + n <= width) {
      lines.back() += ' ';
      lines.back() += w;
      length += 1 + n;
    } else {
      lines.push_back(w);
      length = n;
    }
  }
  return lines;
}

}  // namespace

// The size steps down by 4 from 52 (48, 44, 40, 36) or from 64, and the last step is clamped to
// 34, so the unsigned size never drops below 34. For example, four 20-character words need one
// line each through 44 points (20+1+20 = 41 > 38) and fit two per line at 40 (width 42), so the
// loop stops at 40.
Layout lay_out(std::string_view text, bool big) {
  const auto all = words(text);
  Layout out{big ? 64u : 52u, {}};
  out.lines = wrap(all, width(out.size));
  // At 34 points the loop stops even if 4 or more lines remain.
  while (out.lines.size() >= 4 && out.size != 34) {
    out.size = std::max(out.size - 4, 34u);
    out.lines = wrap(all, width(out.size));
  }
  return out;
}

// Each line is escaped on its own, and the lines are joined with a literal newline inside the
// single-quoted text value.
std::string caption_filter(std::string_view text, bool big, const std::optional<fs::path>& font) {
  const Layout layout = lay_out(text, big);
  std::string lines;
  for (const auto& line : layout.lines) {
    if (!lines.empty()) lines += '\n';
    lines += escape(line);
  }
  std::string font_option;
  if (font) {
    std::string path = font->string();
    std::string escaped;
    // Only ':' is given a backslash here, so "C:/Windows/Fonts/arial.ttf" becomes
    // "C\:/Windows/Fonts/arial.ttf" inside the quotes.
    for (char c : path) {
      if (c == ':') escaped += '\\';
      escaped += c;
    }
    font_option = fmt::format("fontfile='{}':", escaped);
  }
  // Drawn as written: expansion would evaluate "%{…}" and drop what it cannot read.
  return fmt::format(
      "drawtext={}text='{}':fontcolor=white:fontsize={}:line_spacing=12:box=1:boxcolor=black@0.55:boxborderw=22:"
      "x=(w-text_w)/2:y={}:expansion=none",
      font_option, lines, layout.size, big ? "h-th-220" : "h-th-160");
}

// Candidates are tried in the listed order. An error from exists is caught in `ec` and counts as
// absent; if no candidate is found, `caption_filter` leaves out fontfile.
std::optional<fs::path> caption_font() {
  for (const char* candidate :
       {"C:/Windows/Fonts/segoeui.ttf", "C:/Windows/Fonts/arial.ttf", "/System/Library/Fonts/Supplemental/Arial.ttf",
        "/System/Library/Fonts/Helvetica.ttc", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return fs::path(candidate);
  }
  return std::nullopt;
}

void draw(const encode::Places& places, const fs::path& input, std::string_view caption, bool big,
          const fs::path& output) {
  // The input is a file this code made, so it is opened with a plain "-i"; the font is looked up
  // again on each call.
  std::vector<std::string> args = {"-i", input.string(), "-vf", caption_filter(caption, big, caption_font())};
  args = joined(std::move(args), encoded());
  args.push_back(output.string());
  video::run(ffmpeg_command(places, std::move(args)));
}

// Each path is single-quoted, and a quote inside it becomes '\'' (close, escaped quote, reopen),
// so "/a/it's/1.mp4" gives file '/a/it'\''s/1.mp4'. Entries are separated by '\n' with no trailing
// newline.
std::string concat_list(const std::vector<fs::path>& clips) {
  std::string list;
  for (const auto& clip : clips) {
    if (!list.empty()) list += '\n';
    // ffmpeg reads a relative path from the list's own folder: every path is
    // made whole first, so the list means the files the caller named.
    std::string path = fs::absolute(clip).string();
    std::string quoted;
    for (char c : path) {
      if (c == '\'') quoted += "'\\''";
      else quoted += c;
    }
    list += fmt::format("file '{}'", quoted);
  }
  return list;
}

// A single clip is copied with overwrite and no list is written. An empty vector is not
// special-cased and goes on to ffmpeg with an empty list.
void concat(const encode::Places& places, const std::vector<fs::path>& clips, const fs::path& output) {
  if (clips.size() == 1) {
    std::error_code ec;
    fs::copy_file(clips.front(), output, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Error::io(fmt::format("{} → {}: {}", clips.front().string(), output.string(), ec.message()));
    return;
  }
  // The list sits beside the output, so shoots in different folders never share one.
  const fs::path list = output.parent_path() / "кадры.txt";
  try {
    common::files::write_atomic(list, concat_list(clips));
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  // The guard is created after the list is written and before ffmpeg starts, so its destructor
  // deletes the list whether `run` returns or throws; removal errors are ignored.
  struct Remove {
    const fs::path& list;
    ~Remove() {
      std::error_code ec;
      fs::remove(list, ec);  // a list left behind is rewritten by the next join
    }
  } remove{list};
  // "-safe 0" lets the concat demuxer accept the absolute paths, and "-c copy" relies on every
  // clip having been encoded with the same `encoded()` settings.
  video::run(
      ffmpeg_command(places, {"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", output.string()}));
}

// Input k is resampled to 44100 Hz and delayed by its start on both channels, then labelled [рk].
// All the labels feed one amix with normalize=0, so levels are not scaled, and apad extends the
// mix with silence so "-t" decides the length. For example, starts 0 and 3 give adelay=0|0 and
// adelay=3000|3000.
std::string mix_graph(const std::vector<Реплика>& lines) {
  std::string graph;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // The start is widened to 64 bits before multiplying by 1000, so a large uint32 value cannot
    // overflow.
    const std::uint64_t ms = std::uint64_t{lines[k].second} * 1000;
    graph += fmt::format("[{}:a]aresample=44100,adelay={}|{}[р{}];", k, ms, ms, k);
  }
  for (std::size_t k = 0; k < lines.size(); ++k) graph += fmt::format("[р{}]", k);
  graph += fmt::format("amix=inputs={}:normalize=0:dropout_transition=0,apad", lines.size());
  return graph;
}

// The order is: create the voice folder, mix the track, mux it into a side file, then rename that
// file over the reel. Any throw before the rename leaves the reel untouched.
void свести(const encode::Places& places, const std::vector<Реплика>& lines, std::uint32_t seconds,
            const fs::path& folder, const fs::path& reel) {
  const fs::path track = folder / shoot::layout::kГолос / "дорожка.mp3";
  try {
    common::files::ensure_dir(track.parent_path());
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  std::vector<std::string> args;
  // Each line is outside media and becomes input k in order, matching the [k:a] labels that
  // `mix_graph` writes.
  for (const auto& line : lines) args = joined(std::move(args), ffmpeg::outside_input(line.first, kVoiceFormats));
  args = joined(std::move(args), {"-filter_complex", mix_graph(lines), "-t", std::to_string(seconds), "-c:a",
                                  "libmp3lame", "-b:a", "192k", track.string()});
  video::run(ffmpeg_command(places, std::move(args)));

  const fs::path voiced = folder / "ролик-с-голосом.mp4";
  // The reel's first video stream is copied and the track's audio is encoded to AAC; "-shortest"
  // ends the output at the shorter of the two.
  video::run(ffmpeg_command(places, {"-i", reel.string(), "-i", track.string(), "-map", "0:v:0", "-map", "1:a:0",
                                     "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-shortest", voiced.string()}));
  std::error_code ec;
  fs::rename(voiced, reel, ec);
  if (ec) throw Error::io(fmt::format("{} → {}: {}", voiced.string(), reel.string(), ec.message()));
}

// Invalid UTF-8 is replaced, white space is trimmed and one leading '+' is dropped, since
// from_chars rejects a plus sign. The number must consume everything left: " +62.5 \r\n" gives
// 62.5, while "1.5 s" gives none because parsing stops at the space. "nan" and "inf" parse but
// fail isfinite.
std::optional<double> секунды_ffprobe(std::string_view out) {
  const std::string text = unicode::lossy(out);
  std::string_view s = unicode::trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// ffprobe's answer is used only when its run succeeded and the output parses. Otherwise ffmpeg is
// run with the input alone, and `ffmpeg::duration` reads its stderr. Both runs are bounded by
// kProbeLimit.
std::optional<double> длительность(const encode::Places& places, const fs::path& media) {
  common::child::Command probe;
  probe.program = encode::ffprobe_path(places).string();
  probe.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"};
  probe.args = joined(std::move(probe.args), ffmpeg::outside_input(media, kVoiceFormats));
  ffmpeg::Run asked = ffmpeg::run(std::move(probe), ffmpeg::kProbeLimit);
  if (asked.succeeded())
    if (auto seconds = секунды_ffprobe(asked.out)) return seconds;
  common::child::Command look;
  look.program = encode::ffmpeg_path(places).string();
  look.args = ffmpeg::outside_input(media, kVoiceFormats);
  ffmpeg::Run looked = ffmpeg::run(std::move(look), ffmpeg::kProbeLimit);
  // A run that was not started or timed out gives none; a non-zero exit is expected here and is
  // not checked.
  if (!looked.finished()) return std::nullopt;
  return ffmpeg::duration(looked.err);  // ffmpeg without an output always fails
}

}  // namespace zizada_vazuvora::video
