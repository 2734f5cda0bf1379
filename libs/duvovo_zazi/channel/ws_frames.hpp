// WebSocket frame headers followed as the bytes of one direction of a
// connection pass by, without holding any payload. The link's transport uses
// one scanner per direction: on what the node sends, to refuse a single frame
// larger than the link allows and to see the node's close; on what the brain
// sends, to know where a frame begins (a close frame that answers no close of
// the node is never sent: a failing connection ends without a word). Both
// directions begin with the HTTP head of the WebSocket upgrade, which is
// passed over.
//
// A scanner is used by one connection's strand at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace duvovo_zazi::channel {

class FrameScanner {
 public:
  static constexpr std::uint8_t close_opcode = 0x8;

  // Frames begin after the empty line that ends the upgrade's HTTP head (a
  // request or a response; neither has a body).
  explicit FrameScanner(std::uint64_t frame_max = std::numeric_limits<std::uint64_t>::max()) : frame_max_(frame_max) {}

  // Follows `size` more bytes. False when a frame header announced a payload
  // larger than `frame_max`; the scanner then stays failed.
  bool feed(const void* data, std::size_t size);
  // Whether the next byte starts a frame.
  bool at_frame_start() const { return !failed_ && head_end_matched_ == 4 && header_len_ == 0 && remaining_ == 0; }
  // Whether a close frame's header has passed.
  bool saw_close() const { return saw_close_; }
  bool failed() const { return failed_; }

 private:
  const std::uint64_t frame_max_;
  int head_end_matched_ = 0;  // bytes of "\r\n\r\n" matched; 4 once the HTTP head has passed
  unsigned char header_[14] = {};
  std::size_t header_len_ = 0;   // header bytes gathered so far
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to pass
  bool saw_close_ = false;
  bool failed_ = false;
};

}  // namespace duvovo_zazi::channel
