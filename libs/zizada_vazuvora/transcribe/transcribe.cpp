/*
 * Turns meeting tracks into a start-sorted, filtered transcript by running ffmpeg and whisper-cli
 * as child processes, and writes a transcript as compact JSON. transcribe_meeting reads each
 * track's length, cuts it into MP3 slices through compress, skips slices whose volumedetect peak
 * is under kSilentPeakDb, passes the rest to a Transcriber, drops pieces lying on silencedetect
 * silences with keep_pieces, and hands all segments to finish. Local, the whisper-cli engine,
 * converts each file to 16 kHz mono WAV, runs whisper with JSON output and parses it with
 * parse_whisper_json. Its language is fixed by its first decide_language call and kept under a
 * mutex. Program failures become Error values of kind Ffmpeg, Service or Io.
 */
#include "zizada_vazuvora/transcribe/transcribe.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "common/unicode_case.hpp"
#include "dedivu_duze/components/runtime_vars.hpp"
#include "dedivu_duze/media/hear.hpp"
#include "dedivu_duze/media/whisper.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "zizada_vazuvora/transcribe/worker.hpp"

namespace zizada_vazuvora::transcribe {

namespace hear = dedivu_duze::hear;

namespace {

// The shortest digits that read back to the same double; a whole number keeps
// ".0" so that a reader sees a fraction, and an exponent is written as "1e20"
// and "1e-7" (no "+", no padding).
std::string number(double d) {
  // JSON has no form for infinity or NaN, so both become null; the test expects this for both
  // start and end.
  if (!std::isfinite(d)) return "null";
  // fmt's default formatting of a double gives the shortest digits that read back to the same
  // value, e.g. "607.25", "0.1", "1e+20".
  std::string s = fmt::format("{}", d);
  auto e = s.find('e');
  if (e == std::string::npos) {
    // Only a whole number without an exponent lacks a dot here: 605 becomes "605.0", while "1e20"
    // gets no ".0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string mantissa = s.substr(0, e);
  std::string_view exp = std::string_view(s).substr(e + 1);
  bool negative = false;
  // The exponent's sign is stripped and remembered; a "+" is dropped from the result and a "-" is
  // written back.
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    negative = exp.front() == '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  // Leading zeros of the exponent have been stripped down to at least one digit, so "1e-07"
  // becomes "1e-7" and "1e+20" becomes "1e20".
  return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

// finish compares lines and looks for noise phrases in this form, so "A", " a" and "A " all count
// as the same line.
std::string lowered(std::string_view text) { return common::unicode::lower(common::unicode::trim(text)); }

}  // namespace

// Keys are written by hand in a fixed order and numbers through number(); only speaker and text go
// through the JSON library, which quotes them and escapes quotes and newlines.
std::string to_json(const Transcript& t) {
  std::string out = "{\"segments\":[";
  bool first = true;
  for (const auto& s : t.segments) {
    // The flag puts a comma only between elements; an empty transcript gives {"segments":[]}.
    if (!first) out += ',';
    first = false;
    out += "{\"start\":";
    out += number(s.start);
    out += ",\"end\":";
    out += number(s.end);
    out += ",\"speaker\":";
    out += common::json::compact(common::json::Json(s.speaker));
    out += ",\"text\":";
    out += common::json::compact(common::json::Json(s.text));
    out += '}';
  }
  out += "]}";
  return out;
}

// The constructor is private, so code outside Error makes one through these factories, each
// prefixing the text with its source.
Error Error::ffmpeg(std::string_view text) { return Error(Kind::Ffmpeg, fmt::format("ffmpeg: {}", text)); }
Error Error::service(std::string_view text) {
  return Error(Kind::Service, fmt::format("сервис распознавания: {}", text));
}
Error Error::io(std::string_view error) { return Error(Kind::Io, fmt::format("файловая система: {}", error)); }

Transcriber::~Transcriber() = default;

Pieces parse_whisper_json(std::string_view text) {
  common::json::Value root;
  try {
    root = common::json::parse(text);
  } catch (const common::json::Error& e) {
    // A parse error becomes Error::service, so the caller sees one exception type for a garbled
    // whisper answer.
    throw Error::service(fmt::format("непонятный ответ: {}", e.what()));
  }
  Pieces out;
  const common::json::Value* list = root.is_object() ? root.find("transcription") : nullptr;
  // A root that is not an object, or an absent or non-array "transcription", yields no pieces
  // instead of an error: e.g. "[1,2]" or {"transcription":{}}.
  if (!list || list->type != common::json::Value::Type::Array) return out;
  // Offsets may arrive as signed, unsigned or floating numbers; all three are accepted, a string
  // such as "1" is not.
  auto is_number = [](const common::json::Value* v) {
    using T = common::json::Value::Type;
    return v && (v->type == T::Signed || v->type == T::Unsigned || v->type == T::Float);
  };
  for (const auto& item : list->items) {
    if (!item.is_object()) continue;
    const auto* offsets = item.find("offsets");
    const auto* text_value = item.find("text");
    if (!offsets || !offsets->is_object() || !text_value || text_value->type != common::json::Value::Type::String)
      continue;
    const auto* from = offsets->find("from");
    const auto* to = offsets->find("to");
    if (!is_number(from) || !is_number(to)) continue;
    // whisper's offsets are milliseconds, so from 4000.5 becomes 4.0005 s. Text is kept as given,
    // even empty or with a leading space; blank pieces are dropped later by keep_pieces.
    out.push_back(Piece{common::json::as_f64(*from) / 1000, common::json::as_f64(*to) / 1000, text_value->string});
  }
  return out;
}

// These are matched as substrings of the trimmed, lower-cased line in finish, so an entry holding
// an upper-case letter could never match.
const std::vector<std::string_view> kNoisePhrases{
    "sous-titrage",        "sous-titres",         "subtitles by",        "amara.org",
    "субтитры сделал",     "субтитры создавал",   "продолжение следует", "редактор субтитров",
    hear::kSubtitleAuthor, "thanks for watching", "спасибо за просмотр", "подписывайтесь на канал",
};

bool on_silence(const Piece& piece, const std::vector<Silence>& silences) {
  // A piece is on silence only when it lies wholly inside one silence widened by 0.2 s at both
  // ends: silence 10.25–11.9 covers piece 10.1–12.0 (10.05 ≤ 10.1, 12.0 ≤ 12.1) but not 10.0–12.0.
  constexpr double kTolerance = 0.2;
  return std::any_of(silences.begin(), silences.end(), [&](const Silence& s) {
    return s.start - kTolerance <= piece.start && piece.end <= s.end + kTolerance;
  });
}

std::vector<Segment> keep_pieces(const Pieces& pieces, const std::vector<Silence>& silences, double offset,
                                 const std::string& speaker) {
  std::vector<Segment> out;
  for (const auto& p : pieces) {
    // Whitespace-only text is dropped here; the text itself is kept untrimmed in the segment.
    if (common::unicode::trim(p.text).empty()) continue;
    if (on_silence(p, silences)) continue;
    // Times move from slice-relative to recording-relative: a piece at 5–6 s of the slice starting
    // at 600 becomes 605–606.
    out.push_back(Segment{offset + p.start, offset + p.end, speaker, p.text});
  }
  return out;
}

Transcript finish(std::vector<Segment> segments) {
  // strong_order gives doubles a total order, so a NaN start cannot break the sort and -0.0 sorts
  // before 0.0; the stable sort keeps equal starts in input order, which is track order, then
  // slice order, then whisper's order.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return std::strong_order(a.start, b.start) < 0; });
  Transcript t;
  std::string last;  // lower-cased text of the last kept segment
  unsigned repeats = 0;
  for (auto& s : segments) {
    std::string l = lowered(s.text);
    // A line that trims to nothing is dropped without touching the repeat count.
    if (l.empty()) continue;
    if (std::any_of(kNoisePhrases.begin(), kNoisePhrases.end(),
                    [&](std::string_view phrase) { return l.find(phrase) != std::string::npos; }))
      continue;
    // repeats counts the equal kept lines directly before this one; a dropped blank or noise line
    // does not reset it. For A, A, A the counts are 0, 1, 2, so the third is dropped, and a fourth
    // A gets 3 and is dropped too.
    repeats = (!t.segments.empty() && l == last) ? repeats + 1 : 0;
    if (repeats > 1) continue;
    last = std::move(l);
    t.segments.push_back(std::move(s));
  }
  return t;
}

namespace {

namespace ffmpeg = dedivu_duze::ffmpeg;

// Fixed figures of the meeting pipeline.
constexpr double kSilentPeakDb = -40;
// Silences at or below -45 dB lasting at least 1.5 s; ffmpeg::silences reads them from stderr for
// on_silence.
constexpr std::string_view kSilenceFilter = "silencedetect=n=-45dB:d=1.5";

// A path as an argument: its bytes, as the program receives them.
std::string arg(const fs::path& p) { return p.string(); }

void remove_quietly(const fs::path& p) {
  std::error_code ignored;  // a leftover file only costs space; the working folder goes anyway
  fs::remove(p, ignored);
}

// whisper-cli runs like ffmpeg: to its end, both outputs captured.
common::child::Command whisper_command(std::string program, std::vector<std::string> args) {
  common::child::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

std::string whisper_program(const fs::path& p) {
  // A whisper path that is not valid UTF-8 is replaced by the bare program name "whisper-cli".
  return common::unicode::valid(p.native()) ? p.string() : std::string("whisper-cli");
}

}  // namespace

std::optional<std::string> detected_language(std::string_view output) {
  // Only the text after the first mark counts, cut at a second mark if one follows.
  constexpr std::string_view kMark = "detected language:";
  auto at = output.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMark.size());
  rest = rest.substr(0, rest.find(kMark));
  rest = common::unicode::trim(rest);
  std::size_t end = 0;
  // The word ends at the first whitespace code point; decoding one code point at a time keeps a
  // multi-byte character whole. "  ru (p = 0.9)" yields "ru".
  while (end < rest.size()) {
    auto d = common::unicode::decode(rest.substr(end));
    if (d.valid && common::unicode::white_space(d.code)) break;
    end += d.length;
  }
  std::string_view word = rest.substr(0, end);
  // The length is in bytes; an empty word or one over 5 bytes gives no language.
  if (word.empty() || word.size() > 5) return std::nullopt;
  return std::string(word);
}

common::child::Command quiet_ffmpeg(const fs::path& runtime) {
  auto cmd = ffmpeg::command(runtime);
  // A runtime ffmpeg path that is not valid UTF-8 is replaced by the bare name "ffmpeg".
  if (!common::unicode::valid(cmd.program)) cmd.program = "ffmpeg";
  return cmd;
}

namespace {
ffmpeg::Run run_ffmpeg(const fs::path& runtime, std::vector<std::string> args, std::chrono::milliseconds limit) {
  auto cmd = quiet_ffmpeg(runtime);
  cmd.args = std::move(args);
  return ffmpeg::run(std::move(cmd), limit);
}
}  // namespace

std::unique_ptr<Local> Local::detect(const Places& places) {
  auto whisper = dedivu_duze::find_whisper(places.runtime);
  if (!whisper) return nullptr;
  fs::path model = dedivu_duze::whisper_model(places.runtime);
  std::error_code ec;
  // The error_code overload does not throw, so an unreadable model path also yields nullptr.
  if (!fs::is_regular_file(model, ec)) return nullptr;
  common::out::line("расшифровка моделью {}", common::files::display(model.filename()));
  unsigned processors = std::thread::hardware_concurrency();
  // One processor is left free: 8 gives 7 threads, 1 still gives 1, and an unknown count (0) gives
  // 4.
  unsigned threads = processors == 0 ? 4 : std::max(1u, processors - 1);
  return std::make_unique<Local>(*whisper, std::move(model), threads, places);
}

Local::Local(fs::path whisper, fs::path model, unsigned threads, Places places)
    : whisper_(std::move(whisper)), model_(std::move(model)), threads_(threads), places_(std::move(places)) {}

std::optional<std::string> Local::language() const {
  // decide_language writes language_ under the same mutex, so reads here see either nothing or a
  // whole value.
  std::lock_guard g(mutex_);
  return language_;
}

std::optional<fs::path> Local::vad() const {
  std::vector<fs::path> found;
  std::error_code ec;
  // An unreadable folder yields no model; an error during the scan stops it and keeps what was
  // found.
  fs::directory_iterator it(model_.parent_path(), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!common::unicode::valid(name)) continue;
    if (name.starts_with("ggml-silero-") && name.ends_with(".bin")) found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  // Of several matches the path that compares greatest wins.
  return *std::max_element(found.begin(), found.end());
}

std::string Local::decide_language(const fs::path& wav) {
  // A language already fixed is reused, so only the first file reads the settings or runs
  // detection.
  if (auto known = language()) return *known;
  std::string language;
  try {
    language = std::string(
        common::unicode::trim(dedivu_duze::config::Config::load(places_.settings).meetings_language));
  } catch (const std::exception&) {
    // Any exception from loading the settings falls back to "ru".
    language = "ru";  // settings that cannot be read name no language
  }
  // "auto" runs whisper-cli with -dl on the prepared WAV only to detect the language; a run that
  // does not finish, or output with no word found, falls back to "ru". Stdout is decoded lossily
  // and searched together with stderr.
  if (language == "auto") {
    auto out = ffmpeg::run(whisper_command(whisper_program(whisper_), {"-m", arg(model_), "-f", arg(wav), "-t",
                                                                       std::to_string(threads_), "-l", "auto", "-dl"}),
                           places_.limits.whisper);
    std::optional<std::string> found;
    if (out.finished()) found = detected_language(common::unicode::lossy(out.out) + out.err);
    language = found.value_or("ru");
  }
  std::lock_guard g(mutex_);
  // Stored so that later files and language() use the same language.
  language_ = language;
  return language;
}

Pieces Local::transcribe_file(const fs::path& audio) {
  // "x.mp3" becomes "x.whisper.wav" beside it; with "-of x.whisper" and "-oj" whisper writes
  // "x.whisper.json", the name read back below.
  fs::path wav = fs::path(audio).replace_extension("whisper.wav");
  // whisper-cli is given 16 kHz mono audio; "-y" overwrites a leftover WAV of the same name.
  auto converted = run_ffmpeg(places_.runtime,
                              {"-v", "error", "-y", "-i", arg(audio), "-ar", "16000", "-ac", "1", arg(wav)},
                              places_.limits.ffmpeg);
  // not_started holds the launch error text, which becomes an Io error.
  if (!converted.started()) throw Error::io(*converted.not_started);
  if (converted.timed_out) {
    remove_quietly(wav);
    throw Error::ffmpeg(converted.overdue());
  }
  if (!converted.exit.success()) {
    // The last line of ffmpeg's stderr is the reason given; an empty one gets a fixed text.
    std::string reason = ffmpeg::last_line(converted.err);
    throw Error::ffmpeg(reason.empty() ? "не подготовить файл" : reason);
  }

  std::string language = decide_language(wav);
  // Dropping the ".wav" gives the base whisper adds ".json" to; a base that is not UTF-8 becomes
  // "out".
  fs::path base = fs::path(wav).replace_extension();
  std::vector<std::string> args{"-m",   arg(model_),
                                "-f",   arg(wav),
                                "-t",   std::to_string(threads_),
                                "-l",   language,
                                "-mc",  "0",
                                "-sns", "-oj",
                                "-of",  common::unicode::valid(base.native()) ? base.string() : std::string("out")};
  // Voice-activity options are added only when a silero model lies beside the main model.
  if (auto model = vad()) args.insert(args.end(), {"--vad", "-vm", arg(*model)});
  auto out = ffmpeg::run(whisper_command(whisper_program(whisper_), std::move(args)), places_.limits.whisper);
  if (!out.started()) throw Error::io(*out.not_started);
  if (out.timed_out) {
    remove_quietly(wav);
    remove_quietly(fs::path(wav).replace_extension("json"));
    // On a timeout the WAV and any partial JSON are removed before the error leaves.
    throw Error::service("whisper " + out.overdue());
  }
  if (!out.exit.success()) {
    remove_quietly(wav);
    std::string reason = ffmpeg::last_line(out.err);
    throw Error::service(reason.empty() ? "whisper не справился" : reason);
  }
  fs::path json = fs::path(wav).replace_extension("json");
  std::string text;
  try {
    text = common::files::read(json);
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  // Both temporary files go before parsing, so a parse error leaves neither behind.
  remove_quietly(wav);
  remove_quietly(json);
  return parse_whisper_json(text);
}

void compress(const fs::path& runtime, const fs::path& source, const fs::path& slice, std::optional<double> offset,
              bool cut, std::chrono::milliseconds limit) {
  std::vector<std::string> args{"-v", "error", "-y"};
  // "-ss" before "-i" makes ffmpeg seek the input; fmt writes 1200.0 as "1200".
  if (offset) args.insert(args.end(), {"-ss", fmt::format("{}", *offset)});
  args.insert(args.end(), {"-i", arg(source)});
  // "-t" bounds the slice to kSliceSeconds; the last slice simply ends with the input.
  if (cut) args.insert(args.end(), {"-t", fmt::format("{}", kSliceSeconds)});
  args.insert(args.end(), {"-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k", arg(slice)});
  auto run = run_ffmpeg(runtime, std::move(args), limit);
  if (!run.started()) throw Error::io(*run.not_started);
  if (run.timed_out) throw Error::ffmpeg(run.overdue());
  if (!run.exit.success()) {
    std::string reason = ffmpeg::last_line(run.err);
    throw Error::ffmpeg(reason.empty() ? "причина неизвестна" : reason);
  }
}

Transcript transcribe_meeting(Transcriber& engine, const std::vector<std::pair<Track, fs::path>>& tracks,
                              const Places& places) {
  const Limits& limits = places.limits;
  auto probe = [&](std::vector<std::string> args, std::chrono::milliseconds limit) {
    return run_ffmpeg(places.runtime, std::move(args), limit);
  };
  // Slices, their WAV files and whisper's JSON live here, never beside the
  // recording: the inbox holds other uploads that a slice's name could meet.
  std::optional<common::files::WorkDir> work;
  try {
    // Failure to create the private working folder becomes an Io error before any track is
    // touched.
    work.emplace(places.scratch, "встреча");
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }

  std::vector<Segment> kept;
  for (const auto& [track, audio] : tracks) {
    // ffmpeg with only "-i" reports the duration on stderr; its exit status is not checked, only
    // whether a duration can be read.
    auto probed = probe({"-i", arg(audio)}, limits.probe);
    if (!probed.started()) throw Error::io(*probed.not_started);
    if (probed.timed_out) throw Error::ffmpeg(probed.overdue());
    auto length = ffmpeg::duration(probed.err);
    if (!length) throw Error::ffmpeg(fmt::format("не узнать длительность {}", common::files::display(audio)));

    fs::path base = work->path() / audio.stem();
    std::vector<std::pair<fs::path, double>> slices;
    // A track up to 600 s is one slice with no seek or cut. A 1250 s track gives slices at 0, 600
    // and 1200, the last 50 s long.
    if (*length <= kSliceSeconds) {
      slices.emplace_back(fs::path(base).concat(".mp3"), 0);
      compress(places.runtime, audio, slices.back().first, std::nullopt, false, limits.ffmpeg);
    } else {
      for (std::size_t i = 0; static_cast<double>(i) * kSliceSeconds < *length; ++i) {
        double offset = static_cast<double>(i) * kSliceSeconds;
        slices.emplace_back(fs::path(base).concat(fmt::format(".part{}.mp3", i)), offset);
        compress(places.runtime, audio, slices.back().first, offset, true, limits.ffmpeg);
      }
    }

    // One speaker label per track, read from the settings; every segment of the track carries it.
    std::string speaker = worker::подпись_дорожки(track, places.settings);
    for (const auto& [slice, offset] : slices) {
      // A probe that failed or ran out of time is no finding: the slice is
      // transcribed, and nothing is dropped as silence.
      auto loudness = probe({"-v", "info", "-i", arg(slice), "-af", "volumedetect", "-f", "null", "-"}, limits.ffmpeg);
      if (loudness.finished()) {
        auto peak = ffmpeg::max_volume(loudness.err);
        // A slice whose peak is below -40 dB (e.g. -50 dB) is removed and never reaches the
        // engine.
        if (peak && *peak < kSilentPeakDb) {
          remove_quietly(slice);
          continue;
        }
      }
      // An Error from the engine leaves this function at once; remaining slices and tracks are not
      // processed.
      Pieces pieces = engine.transcribe_file(slice);
      auto quiet = probe({"-v", "info", "-i", arg(slice), "-af", std::string(kSilenceFilter), "-f", "null", "-"},
                         limits.ffmpeg);
      std::vector<Silence> silences;
      // A silence probe that fails or times out leaves the list empty, so no piece of this slice
      // is dropped as silence.
      if (quiet.finished()) silences = ffmpeg::silences(quiet.err);
      auto segments = keep_pieces(pieces, silences, offset, speaker);
      kept.insert(kept.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
      remove_quietly(slice);
    }
  }
  // Segments of all tracks are merged here; finish sorts them by start and applies the final
  // filter.
  return finish(std::move(kept));
}

}  // namespace zizada_vazuvora::transcribe
