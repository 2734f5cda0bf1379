/*
 * Each call writes the message into a scratch folder and converts it with ffmpeg to a 16 kHz mono
 * WAV. It then runs whisper-cli on that WAV and reads the text file whisper-cli writes beside it.
 * `clean` turns that text into the one line returned. The order is fixed: the WAV's size sets
 * whisper's deadline, so recognition can only start after the conversion succeeded.
 */
#include "dedivu_duze/media/hear.hpp"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "common/unicode_case.hpp"
#include "dedivu_duze/components/runtime_vars.hpp"
#include "dedivu_duze/media/ffmpeg.hpp"
#include "dedivu_duze/media/whisper.hpp"

namespace dedivu_duze::hear {

namespace {

// whisper-cli over the converted note (16 kHz mono, 16-bit: 32,000 bytes a
// second): four times its length and two minutes more, so a slow machine
// finishes and a hung program does not hold the guest's lane.
std::chrono::milliseconds whisper_limit(const fs::path& wav) {
  // The error_code overload does not throw, so an unreadable size gives the bare 120 s. For
  // example, 640,000 bytes is 20 s of audio, giving 4·20+120 = 200 s.
  std::error_code ec;
  auto bytes = fs::file_size(wav, ec);
  auto seconds = ec ? 0 : bytes / 32000;
  return std::chrono::seconds(4 * seconds + 120);
}

}  // namespace

std::optional<std::string> voice(std::string_view bytes, const fs::path& runtime, const fs::path& temp) {
  // Empty input returns before any folder is made or any program runs.
  if (bytes.empty()) return std::nullopt;
  std::optional<fs::path> whisper = find_whisper(runtime);
  if (!whisper) return std::nullopt;
  const fs::path model = whisper_model(runtime);
  std::error_code ec;
  // A missing model ends the call before any work is done, since whisper-cli would only fail
  // later.
  if (!fs::is_regular_file(model, ec)) return std::nullopt;

  std::optional<std::string> heard;
  try {
    common::files::WorkDir dir(temp, "голос");
    const fs::path source = dir.write("исходник", bytes);
    const fs::path wav = dir / "голос.wav";
    const fs::path base = dir / "расшифровка";

    std::vector<std::string> args = {"-v", "error", "-y"};
    // The input's options and path come from `outside_input`, so a playlist or concat list in the
    // message is refused and never reads other files.
    std::vector<std::string> input = ffmpeg::outside_input(source);
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-ar", "16000", "-ac", "1", wav.string()});
    if (!ffmpeg::run(runtime, std::move(args), ffmpeg::kClipLimit).succeeded()) return std::nullopt;

    common::child::Command recognise;
    recognise.program = whisper->string();
    recognise.args = {"-m", model.string(), "-f", wav.string(), "-l", "ru", "-otxt", "-of", base.string()};
    // The deadline depends on the WAV that now exists, so it cannot be computed before the
    // conversion.
    ffmpeg::Run ran = ffmpeg::run(std::move(recognise), whisper_limit(wav));
    if (!ran.succeeded()) return std::nullopt;
    // whisper-cli's `-of` names the output without its extension; `+=` appends ".txt" instead of
    // replacing a suffix.
    fs::path text_file = base;
    text_file += ".txt";
    heard = common::files::read_if_exists(text_file);
  } catch (const std::system_error&) {
    // Early returns inside the block also leave the WorkDir's scope.
    return std::nullopt;  // no folder, or a file that could not be written or read
  }
  if (!heard) return std::nullopt;
  std::string line = clean(*heard);
  if (line.empty()) return std::nullopt;
  return line;
}

std::string clean(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Strips CR so CRLF text ends the same as LF text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::unicode::trim(line);
    // Only a leading bracket marks a sound tag such as "[музыка]"; brackets later in a line are
    // kept.
    if (line.empty() || line.front() == '(' || line.front() == '[') continue;
    // Lowercasing matches "СУБТИТРЫ" and "Субтитры" alike, and kSubtitleAuthor is already
    // lowercase.
    const std::string lower = common::unicode::lower(line);
    if (lower.find("субтитры") != std::string::npos || lower.find(kSubtitleAuthor) != std::string::npos) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace dedivu_duze::hear
