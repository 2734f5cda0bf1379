// ffmpeg as virezov runs it: the meeting transcription, the voice notes and the
// guest bot's media checks all go through here.
//
// The program is the one `ffmpeg_cli` names for the runtime folder (the state
// folder's "runtime"). A run goes to its end or its deadline with standard
// input empty and both outputs captured while it runs; "could not be started"
// is told apart from an exit status. Arguments are a vector, never a shell string.
//
// Every run has a deadline that fits its work, given by the caller: a program
// that hangs (a broken input, a stuck device) would otherwise hold the guest's
// lane or the work queue for good. At the deadline the run's process group is
// killed and the run counts as failed (`timed_out`); what it wrote is kept but
// is not to be trusted as a result.
//
// Media that came from outside (a guest's photo, voice note or video, a picture
// or video downloaded from a provider) is opened through `outside_input`: only
// the local file may be read, and only as one of the containers these features
// take, so a "video" that is really a playlist cannot make ffmpeg fetch an
// address or read other files.
//
// The probe readers take ffmpeg's standard error as text and pull out the one
// figure each probe prints. They are pure functions.
//
// Thread-safety: everything here may be called from any thread at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child.hpp"

namespace dedivu_duze::ffmpeg {

namespace fs = std::filesystem;

// One look at an input: "-i" alone, or a filter over one picture.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(30);
// Work over a guest's clip or voice note (short by nature and by the Bot
// API's download limit): a conversion, a 15-second sample, a few frames.
inline constexpr std::chrono::milliseconds kClipLimit = std::chrono::minutes(5);

// A command for the program `ffmpeg_cli`(runtime) names, without arguments:
// standard input empty, standard output and standard error piped.
common::child::Command command(const fs::path& runtime);

// How one run ended.
struct Run {
  // Why the program could not be started (the system's text); then nothing
  // else below is meaningful.
  std::optional<std::string> not_started;
  // The deadline passed: the process group was killed.
  bool timed_out = false;
  std::chrono::milliseconds limit{0};  // the deadline it was given
  common::child::Exit exit;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error as text, invalid UTF-8 replaced

  bool started() const { return !not_started; }
  // Ran to its own end, whatever its status.
  bool finished() const { return started() && !timed_out; }
  bool succeeded() const { return finished() && exit.success(); }
  // "не закончил за {seconds} с": the reason a caller gives for a run past its
  // deadline, the seconds rounded up.
  std::string overdue() const;
};

// Runs `cmd` with standard input empty and both outputs captured, whatever its
// streams said, to its end or to `limit`, where its process group is killed.
// Other outside programs that are run the same way (whisper-cli) go through
// here too.
Run run(common::child::Command cmd, std::chrono::milliseconds limit);
// `run` of `command`(runtime) with `args`.
Run run(const fs::path& runtime, std::vector<std::string> args, std::chrono::milliseconds limit);

// The demuxers ffmpeg may use for media from outside: pictures (JPEG, PNG,
// WebP, also JPEG files named by extension, as large photos are), MP4/MOV,
// Matroska/WebM, and the sound files Telegram delivers (OGG/Opus voice notes,
// MP3, WAV, FLAC, AAC).
inline constexpr std::string_view kOutsideFormats =
    "image2,jpeg_pipe,png_pipe,webp_pipe,mov,matroska,ogg,mp3,wav,flac,aac";

// "-protocol_whitelist" "file" "-format_whitelist" {formats} "-i" path: the
// input options for a file that came from outside, read only as one of
// `formats` (a caller that knows what the file must be names that alone).
std::vector<std::string> outside_input(const fs::path& path, std::string_view formats = kOutsideFormats);

// ---- probe readers over standard error
//
// A number is a finite decimal number: the input's own metadata is printed
// there too, so "inf" or "nan" where one is looked for is none.

// "-i" alone: what follows "Duration:" on the first line that begins with it
// (after spaces and tabs) up to a second "Duration:", cut at its first comma
// and trimmed, as hours, minutes and seconds split at ":", each trimmed, in
// seconds. None for "N/A", a missing line or parts that are not three
// decimal numbers.
std::optional<double> duration(std::string_view err);

// "-i" alone: whether the input has a sound stream (a line "  Stream #…"
// holding ": Audio:").
bool has_audio(std::string_view err);

// "volumedetect": the first of the filter's lines (those that begin with "[")
// holding "max_volume:" followed by a number (the word after it), in dB.
std::optional<double> max_volume(std::string_view err);

// One silence of "silencedetect", in seconds from the start of the input. A
// silence still open when the input ends lasts to the largest double.
struct Silence {
  double start = 0;
  double end = 0;
  bool operator==(const Silence&) const = default;
};
// The filter's lines (those that begin with "["), one by one: "silence_start:" opens a silence at the number after it
// (a word that is not a number clears the open one); "silence_end:" closes the open silence at its number and clears it
// in any case.
std::vector<Silence> silences(std::string_view err);

// "signalstats" with "metadata=print:key=lavfi.signalstats.YAVG": the value
// after the last "YAVG" (spaces, ":" and "=" skipped, then the longest run of
// digits and "."), the average luma of the last frame.
std::optional<double> yavg(std::string_view err);

// The last line of standard error without its line end: the reason a caller
// reports; empty when there is none.
std::string last_line(std::string_view err);

}  // namespace dedivu_duze::ffmpeg
