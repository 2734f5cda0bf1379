// Fuzz target: what whisper-cli gives the meeting transcription. The input
// holds, cut at NUL bytes: its "-oj" JSON file, its output of the language
// detection, and ffmpeg's silencedetect output for the same slice.
//
// The JSON reads as lines of finite times or is refused as a service's
// "непонятный ответ"; a detected language is one word of 1 to 5 bytes. The
// lines kept and finished are sorted by start, none blank, and the transcript
// is written as JSON without failing.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "fuzz_check.hpp"
#include "zizada_vazuvora/transcribe/transcribe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace transcribe = zizada_vazuvora::transcribe;
  auto parts = fuzz::split(fuzz::text(data, size));
  parts.resize(std::max<std::size_t>(parts.size(), 3));

  if (auto language = transcribe::detected_language(parts[1])) {
    fuzz::check(!language->empty() && language->size() <= 5, "a language of other than 1 to 5 bytes");
    fuzz::check(language->find_first_of(" \t\r\n") == std::string::npos, "a language of more than one word");
  }

  transcribe::Pieces pieces;
  try {
    pieces = transcribe::parse_whisper_json(parts[0]);
  } catch (const transcribe::Error& e) {
    fuzz::check(e.kind() == transcribe::Error::Kind::Service &&
                    std::string_view(e.what()).starts_with("сервис распознавания: непонятный ответ: "),
                "whisper's output refused otherwise");
    return 0;
  }
  for (const auto& p : pieces) fuzz::check(std::isfinite(p.start) && std::isfinite(p.end), "a line at no time");

  const auto silences = dedivu_duze::ffmpeg::silences(parts[2]);
  const auto transcript = transcribe::finish(transcribe::keep_pieces(pieces, silences, 600, "Гость"));
  for (std::size_t i = 0; i < transcript.segments.size(); ++i) {
    const auto& s = transcript.segments[i];
    fuzz::check(!common::unicode::trim(s.text).empty(), "a blank line kept");
    fuzz::check(i == 0 || transcript.segments[i - 1].start <= s.start, "lines out of order");
  }
  std::string written;
  try {
    written = transcribe::to_json(transcript);
  } catch (const std::exception& e) {
    fuzz::fault(std::string("a transcript is not written: ") + e.what());
  }
  try {
    (void)common::json::parse(written);
  } catch (const common::json::Error&) {
    fuzz::fault("a written transcript does not read");
  }
  return 0;
}
