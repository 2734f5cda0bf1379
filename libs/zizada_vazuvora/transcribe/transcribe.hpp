// Meeting recordings to a time-stamped transcript, on this machine, with ffmpeg
// (conversion, slicing, loudness and silence probes) and whisper-cli.
//
// `transcribe_meeting` cuts each track into ten-minute MP3 slices in a private
// working folder of its own (never beside the recording, which lies in the
// upload inbox among other uploads), skips slices whose peak is below -40 dB,
// has the engine transcribe the rest, drops lines that fall on silence, shifts
// the rest by the slice's offset, sorts everything by start time (stably), and
// finally drops empty lines, subtitle-credit lines and the third and later
// repeats of a line in a row. Every outside program runs to its end or to its
// deadline (`Limits`), one after another, on the caller's thread; every
// failure, a run past its deadline among them, ends the whole transcription.
//
// `Local` is the whisper.cpp engine. It decides the meeting's language once, on
// the first file it is given, and keeps it; make a fresh one per meeting.
// Thread-safety: a `Local` may be shared, its language is behind a mutex;
// `transcribe_meeting` holds no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/child.hpp"
#include "dedivu_duze/media/ffmpeg.hpp"
#include "zizada_vazuvora/transcribe/track.hpp"

namespace zizada_vazuvora::transcribe {

namespace fs = std::filesystem;
using ambrel_recorder::session::Track;

// One utterance: seconds from the start of the recording, the track's speaker
// label and whisper's text exactly as given.
struct Segment {
  double start = 0;
  double end = 0;
  std::string speaker;
  std::string text;
  bool operator==(const Segment&) const = default;
};

struct Transcript {
  std::vector<Segment> segments;
  bool operator==(const Transcript&) const = default;
};

// {"segments":[{"start":…,"end":…,"speaker":"…","text":"…"},…]}: compact,
// keys in this order, numbers in their shortest round-trip digits (a whole
// number keeps ".0", an exponent has neither "+" nor leading zeros), a
// non-finite number as null. Throws nlohmann's error for text that is not UTF-8.
std::string to_json(const Transcript& t);

// One line of one file, as the engine gives it: seconds from the file's start.
struct Piece {
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const Piece&) const = default;
};
using Pieces = std::vector<Piece>;

// A failed transcription; what() is the text the node is answered.
class Error : public std::runtime_error {
 public:
  enum class Kind { Ffmpeg, Service, Io };
  static Error ffmpeg(std::string_view text);   // "ffmpeg: {text}"
  static Error service(std::string_view text);  // "сервис распознавания: {text}"
  static Error io(std::string_view error);      // "файловая система: {error}"
  Kind kind() const { return kind_; }

 private:
  Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind_;
};

// A speech-to-text engine.
class Transcriber {
 public:
  virtual ~Transcriber();
  // The lines of one audio file in the engine's order; throws Error.
  virtual Pieces transcribe_file(const fs::path& audio) = 0;
  virtual std::string name() const = 0;
};

// Slices are this long, the last one shorter.
inline constexpr double kSliceSeconds = 600;

// How long each run of an outside program may take before its process group is
// killed and the run counts as failed. Work over a slice gets a generous
// multiple of the slice's length plus a constant, so that a slow machine still
// finishes while a program that hangs cannot hold the work queue for good:
// ffmpeg decodes and encodes audio far faster than it plays, whisper on a
// machine without a GPU may take several times as long.
struct Limits {
  std::chrono::milliseconds probe = dedivu_duze::ffmpeg::kProbeLimit;  // "-i" alone
  std::chrono::milliseconds ffmpeg =                                   // slicing, conversion, loudness, silences
      std::chrono::seconds(static_cast<int>(kSliceSeconds) + 60);
  std::chrono::milliseconds whisper =  // one slice, or the language detection on it
      std::chrono::seconds(4 * static_cast<int>(kSliceSeconds) + 120);
};

// What the caller resolves once: the runtime folder (the state folder's
// "runtime", where ffmpeg and whisper-cli are installed), the settings file
// (the meeting language and the owner's name are read from it when needed),
// the folder in which each transcription makes its private working folder,
// and the deadlines of the programs.
struct Places {
  fs::path runtime;
  fs::path settings;
  fs::path scratch;
  Limits limits{};
};

// whisper.cpp through its command-line program.
class Local final : public Transcriber {
 public:
  // The installed whisper-cli and model file, or nullptr when either is
  // missing. Prints "расшифровка моделью {model file name}".
  static std::unique_ptr<Local> detect(const Places& places);
  Local(fs::path whisper, fs::path model, unsigned threads, Places places);

  // The newest voice-activity model ("ggml-silero-*.bin") beside the model file.
  std::optional<fs::path> vad() const;
  // Converts the file to "{stem}.whisper.wav" beside it, runs whisper-cli on
  // that and reads its JSON; both are removed once read.
  Pieces transcribe_file(const fs::path& audio) override;
  std::string name() const override { return "whisper.cpp"; }

  unsigned threads() const { return threads_; }
  // The language fixed by the first file; std::nullopt before it.
  std::optional<std::string> language() const;

 private:
  std::string decide_language(const fs::path& wav);

  fs::path whisper_;
  fs::path model_;
  unsigned threads_;
  Places places_;
  mutable std::mutex mutex_;
  std::optional<std::string> language_;
};

// ffmpeg of the runtime folder (its bare name when that path is not UTF-8),
// with no arguments yet.
common::child::Command quiet_ffmpeg(const fs::path& runtime);

// One MP3 slice (mono, 32 kb/s) of `source`: from `offset` seconds when given,
// 600 seconds long when `cut`; ffmpeg is given `limit`. Throws Error.
void compress(const fs::path& runtime, const fs::path& source, const fs::path& slice, std::optional<double> offset,
              bool cut, std::chrono::milliseconds limit);

// The word after the first "detected language:" (up to a second one) in
// whisper's output of "-dl", when it has 1 to 5 bytes.
std::optional<std::string> detected_language(std::string_view output);

// The lines of whisper's "-oj" output; elements without numeric
// "offsets"/"from"/"to" (milliseconds) or a text "text" are skipped. Throws
// Error::service("непонятный ответ: …") when the text is not JSON.
Pieces parse_whisper_json(std::string_view text);

// The transcript of the tracks, in the given order. Throws Error.
Transcript transcribe_meeting(Transcriber& engine, const std::vector<std::pair<Track, fs::path>>& tracks,
                              const Places& places);

// The steps of `transcribe_meeting` that need no program, for its tests and
// for other engines.

// The lower-case phrases of subtitle credits that whisper writes on silence.
extern const std::vector<std::string_view> kNoisePhrases;

// A stretch of silence within one file, in seconds; `end` is the largest
// double when the silence lasts to the end.
using Silence = dedivu_duze::ffmpeg::Silence;

// Whether the piece lies inside one of the silences, widened by 0.2 s at both ends.
bool on_silence(const Piece& piece, const std::vector<Silence>& silences);
// The pieces of one slice that are kept: not blank, not on silence; shifted by
// the slice's offset and labelled with the speaker.
std::vector<Segment> keep_pieces(const Pieces& pieces, const std::vector<Silence>& silences, double offset,
                                 const std::string& speaker);
// Stable sort by start (total order of doubles), then the final filter: blank
// lines, lines holding a noise phrase and a third or later equal line in a row
// are dropped.
Transcript finish(std::vector<Segment> segments);

}  // namespace zizada_vazuvora::transcribe
