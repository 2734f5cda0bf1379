// The media steps a reel is assembled from, on ffmpeg: a clip brought to the
// vertical format, a caption burnt in, clips joined, the voice track laid
// over, and the length of a voice line. (The text each shot shows is
// `overlay`, beside the voice-over that speaks it.)
//
// Every run is started from `encode::ffmpeg_path` (looked up afresh each
// time) as an argument vector, never a shell, with "-v" "error" "-y" first,
// and waited for up to `kRunLimit`. Clips from fal and the voice lines are
// media from outside: they are opened only as local files and only as their
// container ("mov" clips, "mp3" lines), so a playlist posing as a clip cannot
// make ffmpeg fetch what it names. Files this code made itself are opened
// plainly.
//
// Captions are drawn as they are written: drawtext's expansion is off, so a
// "%" or "%{…}" in a caption is shown, never evaluated.
//
// Every step throws Error: Io when the program cannot be started or a file
// around it cannot be written, Ffmpeg with the last line ffmpeg printed (or
// "причина неизвестна") when it fails. Steps share no state; two shoots may
// assemble at once, each in its own folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/child.hpp"
#include "zizada_vazuvora/shoot/encode.hpp"

namespace zizada_vazuvora::video {

namespace fs = std::filesystem;

// The longest a single ffmpeg step may take before it is stopped.
inline constexpr std::chrono::milliseconds kRunLimit = std::chrono::minutes(15);

// Runs the prepared command to its end (at most `limit`), its standard input
// empty and its outputs captured.
void run(common::child::Command cmd, std::chrono::milliseconds limit = kRunLimit);

// The clip scaled to cover 1080×1920, cropped to it around the centre, at 30
// frames per second with square pixels, its last frame held: exactly
// `seconds` long, H.264 (veryfast, CRF 20, yuv420p), no sound.
void normalize(const encode::Places& places, const fs::path& input, std::uint32_t seconds, const fs::path& output);

// The text made safe inside a drawtext text value: "\" doubled, "'" made
// "’", ":" and "%" given a backslash.
std::string escape(std::string_view text);

// A caption laid out: its font size and its lines.
struct Layout {
  unsigned size = 0;
  std::vector<std::string> lines;
  bool operator==(const Layout&) const = default;
};
// Characters per line at a font size: 936 ÷ (size × 0.55) in single
// precision, rounded down, at least 8.
unsigned width(unsigned size);
// Words (split at any Unicode white space) placed greedily at 64 points (big)
// or 52, shrunk by 4 points (down to 34) while 4 or more lines are needed; a
// word longer than a line stands alone. Characters are Unicode scalar values.
Layout lay_out(std::string_view text, bool big);
// The drawtext filter for a caption with the given font file (none: ffmpeg's
// own font).
std::string caption_filter(std::string_view text, bool big, const std::optional<fs::path>& font);
// The first caption font that exists on this machine.
std::optional<fs::path> caption_font();
// The clip with the caption burnt in, white on a dark box near the bottom,
// encoded as `normalize` encodes.
void draw(const encode::Places& places, const fs::path& input, std::string_view caption, bool big,
          const fs::path& output);

// The clips joined by stream copy (one clip is copied, no ffmpeg). The list
// ffmpeg reads is "кадры.txt" beside the output, removed whatever the outcome.
void concat(const encode::Places& places, const std::vector<fs::path>& clips, const fs::path& output);
// The text of that list.
std::string concat_list(const std::vector<fs::path>& clips);

// A voice line: its MP3 and the second it starts at.
using Реплика = std::pair<fs::path, std::uint32_t>;
// The lines mixed into "голос/дорожка.mp3" of the shoot folder (each delayed
// by its start, no level normalisation, padded and cut to `seconds`), then
// laid under the reel's picture as AAC into "ролик-с-голосом.mp4", which is
// renamed over the reel. A failure leaves the reel as it was.
void свести(const encode::Places& places, const std::vector<Реплика>& lines, std::uint32_t seconds,
            const fs::path& folder, const fs::path& reel);
// The mixing graph of `n` lines.
std::string mix_graph(const std::vector<Реплика>& lines);

// ffprobe's answer to "format=duration" without keys or wrappers: the whole
// output (bytes that are not UTF-8 replaced), trimmed, as a finite decimal
// number with an optional "+"; none for anything else.
std::optional<double> секунды_ffprobe(std::string_view out);

// The length in seconds of a voice line: what ffprobe says, else the
// "Duration:" line of ffmpeg; none when neither tells. Never throws.
std::optional<double> длительность(const encode::Places& places, const fs::path& media);

}  // namespace zizada_vazuvora::video
