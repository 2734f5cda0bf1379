/*
 * Advances a scanner over one direction's bytes in a single loop with three phases. It first
 * matches the end of the HTTP head, then skips the current frame's payload by count, then gathers
 * header bytes until the header is whole. At that point it decodes the header's length, which
 * becomes the next count to skip.
 */
#include "duvovo_zazi/channel/ws_frames.hpp"

#include <algorithm>

namespace duvovo_zazi::channel {

namespace {

// The length of a frame header whose second byte is `b1`.
std::size_t header_size(unsigned char b1) {
  std::size_t n = 2;
  if ((b1 & 0x7f) == 126) n += 2;
  else if ((b1 & 0x7f) == 127) n += 8;
  if (b1 & 0x80) n += 4;  // the mask key
  return n;
}

}  // namespace

bool FrameScanner::feed(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0 && !failed_) {
    if (head_end_matched_ < 4) {
      static constexpr char head_end[] = "\r\n\r\n";
      char c = static_cast<char>(*p++);
      --size;
      if (c == head_end[head_end_matched_]) ++head_end_matched_;
      else head_end_matched_ = c == '\r' ? 1 : 0;
      continue;
    }
    if (remaining_ > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
      remaining_ -= n;
      p += n;
      size -= n;
      continue;
    }
    header_[header_len_++] = *p++;
    --size;
    if (header_len_ < 2 || header_len_ < header_size(header_[1])) continue;
    std::uint64_t len = header_[1] & 0x7f;
    if (len == 126) {
      len = (std::uint64_t{header_[2]} << 8) | header_[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | header_[i];
    }
    if ((header_[0] & 0x0f) == close_opcode) saw_close_ = true;
    header_len_ = 0;
    if (len > frame_max_) {
      failed_ = true;
      return false;
    }
    remaining_ = len;
  }
  return !failed_;
}

}  // namespace duvovo_zazi::channel
