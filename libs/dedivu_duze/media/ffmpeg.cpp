#include "dedivu_duze/media/ffmpeg.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "dedivu_duze/components/runtime_vars.hpp"

namespace dedivu_duze::ffmpeg {

namespace child = common::child;

child::Command command(const fs::path& runtime) {
  child::Command cmd;
  cmd.program = ffmpeg_cli(runtime).string();
  cmd.in = child::Stdio::Null;
  cmd.out = child::Stdio::Pipe;
  cmd.err = child::Stdio::Pipe;
  return cmd;
}

Run run(child::Command cmd, std::chrono::milliseconds limit) {
  cmd.in = child::Stdio::Null;
  cmd.out = child::Stdio::Pipe;
  cmd.err = child::Stdio::Pipe;
  // Its own group, so that the deadline ends whatever the program started too.
  cmd.own_group = true;
  Run result;
  result.limit = limit;
  try {
    child::Output output = child::run(cmd, {.limit = limit});
    result.timed_out = output.timed_out;
    result.exit = output.exit;
    result.out = std::move(output.out);
    result.err = common::unicode::lossy(output.err);
  } catch (const std::system_error& e) {
    result.not_started = e.what();
  }
  return result;
}

Run run(const fs::path& runtime, std::vector<std::string> args, std::chrono::milliseconds limit) {
  child::Command cmd = command(runtime);
  cmd.args = std::move(args);
  return ffmpeg::run(std::move(cmd), limit);
}

std::string Run::overdue() const {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return fmt::format("не закончил за {} с", seconds);
}

std::vector<std::string> outside_input(const fs::path& path, std::string_view formats) {
  return {"-protocol_whitelist", "file", "-format_whitelist", std::string(formats), "-i", path.string()};
}

namespace {

// The whole of `text` as a finite decimal number, or none: the input's own
// metadata is printed beside the lines read, so "inf" or "nan" may stand
// where a number is looked for.
std::optional<double> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The first white-space-separated word of `text`.
std::string_view first_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && space(text[at])) ++at;
  std::size_t end = at;
  while (end < text.size() && !space(text[end])) ++end;
  return text.substr(at, end - at);
}

// Calls `each` for every line of `text`. A line feed or a carriage return
// ends a line: the progress line ends with a carriage return, and what a
// filter prints next follows it before any line feed.
template <typename F>
void lines(std::string_view text, F each) {
  while (!text.empty()) {
    std::size_t nl = text.find_first_of("\r\n");
    each(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Whether `line` is a filter's own ("[silencedetect @ 0x55d1c2003800] …"):
// the input's metadata printed above it begins with spaces.
bool filter_line(std::string_view line) { return line.starts_with('['); }

// The number in the first word after `key` on `line`, when the line holds the key.
std::optional<std::optional<double>> after(std::string_view line, std::string_view key) {
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return number(first_word(line.substr(at + key.size())));
}

}  // namespace

std::optional<double> duration(std::string_view err) {
  constexpr std::string_view key = "Duration:";
  // ffmpeg's own line begins with the word; the input's metadata, printed
  // above it, may hold it anywhere else ("title : Duration: 99:00:00").
  std::size_t at = std::string_view::npos;
  for (std::size_t line = 0; line < err.size() && at == std::string_view::npos;) {
    std::size_t word = line;
    while (word < err.size() && (err[word] == ' ' || err[word] == '\t')) ++word;
    if (err.substr(word).starts_with(key)) at = word;
    const std::size_t nl = err.find('\n', line);
    line = nl == std::string_view::npos ? err.size() : nl + 1;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = err.substr(at + key.size());
  rest = rest.substr(0, rest.find(key));
  rest = common::unicode::trim(rest.substr(0, rest.find(',')));
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t colon = rest.find(':');
    if ((i < 2) == (colon == std::string_view::npos)) return std::nullopt;
    auto value = number(common::unicode::trim(rest.substr(0, colon)));
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (colon != std::string_view::npos) rest.remove_prefix(colon + 1);
  }
  return parts[2] + (parts[0] * 3600 + parts[1] * 60);
}

bool has_audio(std::string_view err) {
  // An input's streams are listed two spaces in; its metadata stands four and
  // more in, under keys and values the file chose ("Stream #0:1: Audio").
  bool found = false;
  lines(err, [&](std::string_view line) {
    if (line.starts_with("  Stream #") && line.find(": Audio:") != std::string_view::npos) found = true;
  });
  return found;
}

std::optional<double> max_volume(std::string_view err) {
  std::optional<double> found;
  bool done = false;
  lines(err, [&](std::string_view line) {
    if (done || !filter_line(line)) return;
    if (auto value = after(line, "max_volume:"); value && *value) {
      found = *value;
      done = true;
    }
  });
  return found;
}

std::vector<Silence> silences(std::string_view err) {
  std::vector<Silence> out;
  std::optional<double> open;
  lines(err, [&](std::string_view line) {
    if (!filter_line(line)) return;
    if (auto start = after(line, "silence_start:")) {
      open = *start;
    } else if (auto end = after(line, "silence_end:")) {
      if (open && *end) out.push_back({*open, **end});
      open.reset();
    }
  });
  if (open) out.push_back({*open, std::numeric_limits<double>::max()});
  return out;
}

std::optional<double> yavg(std::string_view err) {
  std::size_t at = err.rfind("YAVG");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = err.substr(at + 4);
  std::size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == ' ' || rest[skip] == ':' || rest[skip] == '=')) ++skip;
  std::size_t end = skip;
  while (end < rest.size() && ((rest[end] >= '0' && rest[end] <= '9') || rest[end] == '.')) ++end;
  return number(rest.substr(skip, end - skip));
}

std::string last_line(std::string_view err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
  std::size_t nl = err.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? err : err.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace dedivu_duze::ffmpeg
