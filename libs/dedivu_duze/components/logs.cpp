/*
 * Gives stream names and epoch-millisecond stamps, and implements the log ring and the line
 * splitter's buffering. `Buffer` overwrites its oldest slot once full and advances `oldest_`,
 * which is where reading starts. `Lines::keep` collects one pending line up to `kMaxLine` bytes
 * and then ignores the rest of it. `Lines::take` hands that line out and resets the state, so the
 * next line starts empty and whole.
 */
#include "dedivu_duze/components/logs.hpp"

#include <cassert>
#include <cerrno>
#include <unistd.h>

#include "common/unicode.hpp"

namespace dedivu_duze::logs {

std::string_view name(Stream s) {
  switch (s) {
    case Stream::Stdout: return "Stdout";
    case Stream::Stderr: return "Stderr";
    case Stream::Supervisor: return "Supervisor";
  }
  return "Supervisor";
}

std::uint64_t now_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // A time before the epoch has a negative count, so it is clamped to 0 rather than turned into a
  // huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return now_ms(std::chrono::system_clock::now()); }

Buffer::Buffer(std::size_t limit) : ring_(limit) {
  // A ring without room could never hold the line just pushed.
  assert(limit > 0);
}

Line Buffer::push(Stream stream, std::string_view text) { return push(Line{std::string(text), now_ms(), stream}); }

Line Buffer::push(Line line) {
  std::size_t at;
  // Full ring: the new line takes the oldest slot. With limit 3 holding a, b, c and `oldest_` 0,
  // pushing d writes slot 0 and moves `oldest_` to 1, so reading gives slots 1, 2, 0: b, c, d.
  if (count_ == ring_.size()) {
    at = oldest_;
    oldest_ = (oldest_ + 1) % ring_.size();
  } else {
    at = (oldest_ + count_) % ring_.size();
    ++count_;
  }
  ring_[at] = std::move(line);
  // The argument was moved into the slot, so the copy returned is taken from the stored line.
  return ring_[at];
}

std::vector<Line> Buffer::snapshot() const {
  std::vector<Line> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(oldest_ + i) % ring_.size()]);
  return out;
}

void Lines::keep(std::string_view piece) {
  if (cut_) return;
  // Cannot underflow: only this method appends to `pending_`, and it stops at the cap by setting
  // `cut_`.
  std::size_t room = kMaxLine - pending_.size();
  if (piece.size() <= room) {
    pending_.append(piece);
    return;
  }
  pending_.append(piece.substr(0, room));
  cut_ = true;
  // A character whose bytes the cap split goes whole, rather than becoming U+FFFD.
  std::size_t start = pending_.size();
  // Walks back over at most four trailing continuation bytes (10xxxxxx), so `start - 1` is the
  // candidate lead byte of the last character.
  while (start > 0 && pending_.size() - start < 4 && (static_cast<unsigned char>(pending_[start - 1]) & 0xC0) == 0x80)
    --start;
  if (start > 0) {
    auto lead = static_cast<unsigned char>(pending_[start - 1]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // If the cap fell after a lead byte and one of its two continuations, then 2 < 3 and the line
    // is shortened to just before that lead. A complete character or an ASCII byte stays.
    if (length > 1 && pending_.size() - (start - 1) < length) pending_.resize(start - 1);
  }
}

std::string Lines::take(bool line_end) {
  std::string line = std::move(pending_);
  // Clearing makes the moved-from string certainly empty before the next line builds in it.
  pending_.clear();
  // A cut line lost its real end, "\r" included.
  if (line_end && !cut_ && !line.empty() && line.back() == '\r') line.pop_back();
  // Only the current line was cut; the next line starts accepting bytes again.
  cut_ = false;
  return common::unicode::lossy(line);
}

}  // namespace dedivu_duze::logs
