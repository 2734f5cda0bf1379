// Log rings of supervised components and the reading of a child's output into lines.
//
// A `Buffer` keeps the last `limit` lines of one component, oldest first, in
// room reserved when it is made: appending drops the oldest line once the ring
// is full and never allocates room for more lines. Lines carry their origin
// (the child's standard output or error, or the supervisor's own remarks) and
// the wall-clock time of the push in milliseconds since the epoch.
//
// `Lines` cuts a byte stream into lines: a line ends at "\n", one "\r" right
// before it is dropped, a last piece without a line end is a line too, and bytes
// that are not UTF-8 become U+FFFD, so a bad line never stops the capture.
// A line longer than `kMaxLine` bytes is kept cut there (at a character's
// start) and the rest up to its end dropped: a child that prints progress
// without line ends cannot grow the daemon.
//
// Thread-safety: none inside; each component's state lock guards its Buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"

namespace dedivu_duze::logs {

enum class Stream { Stdout, Stderr, Supervisor };
// "Stdout", "Stderr", "Supervisor".
std::string_view name(Stream s);

struct Line {
  std::string text;  // without its line end
  std::uint64_t ms = 0;
  Stream stream = Stream::Supervisor;
  bool operator==(const Line&) const = default;
};

// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t now_ms(std::chrono::system_clock::time_point t);
std::uint64_t now_ms();

class Buffer {
 public:
  explicit Buffer(std::size_t limit);

  // Appends a line stamped with now_ms(), dropping the oldest when full; returns a copy.
  Line push(Stream stream, std::string_view text);
  Line push(Line line);
  // Copies of all lines, oldest first.
  std::vector<Line> snapshot() const;
  std::size_t size() const { return count_; }
  std::size_t limit() const { return ring_.size(); }

 private:
  std::vector<Line> ring_;  // fixed size `limit`
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
};

class Lines {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // Feeds bytes; calls on_line(std::string) for every completed line.
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    for (;;) {
      auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        keep(bytes);
        return;
      }
      keep(bytes.substr(0, nl));
      on_line(take(true));
      bytes.remove_prefix(nl + 1);
    }
  }
  // End of stream: the last piece without a line end, if any.
  template <class F>
  void finish(F&& on_line) {
    if (!pending_.empty()) on_line(take(false));
  }

 private:
  // Appends to the pending line up to the cap.
  void keep(std::string_view piece);
  std::string take(bool line_end);
  std::string pending_;
  bool cut_ = false;  // the pending line reached the cap; the rest of it is dropped
};

// Reads `fd` through an 8 KiB buffer until the end of the stream or the first
// read error and hands every line to on_line. Blocks its thread.
template <class F>
void read_lines(common::Fd fd, F&& on_line) {
  Lines lines;
  char buf[8192];
  for (;;) {
    auto n = common::io::read_some(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  lines.finish(on_line);
}
}  // namespace dedivu_duze::logs
