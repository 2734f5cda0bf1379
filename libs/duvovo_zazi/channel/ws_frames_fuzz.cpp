// Fuzz target: the frame-header scanner follows whatever bytes a peer sends.
// The input's first byte picks the largest frame allowed (a power of two up to
// 2^63) and the size of the pieces it is fed in; the rest is the stream. Fed
// whole, in pieces and one byte at a time, the scanner ends in one state, and
// that state is the one a plain reading of the stream gives: the HTTP head
// up to the first empty line, then frame headers (2 bytes, 2 or 8 more for
// the long lengths, 4 more for a mask key) each followed by its payload.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "duvovo_zazi/channel/ws_frames.hpp"
#include "fuzz_check.hpp"

namespace {

using duvovo_zazi::channel::FrameScanner;

struct State {
  bool ok = true, at_start = false, close = false;
  bool operator==(const State&) const = default;
};

State of(const FrameScanner& s, bool ok) { return {ok, s.at_frame_start(), s.saw_close()}; }

// The plain reading of the stream.
State expected(std::string_view bytes, std::uint64_t max) {
  State st;
  auto head = bytes.find("\r\n\r\n");
  if (head == std::string_view::npos) return st;
  std::size_t at = head + 4;
  for (;;) {
    if (at == bytes.size()) {
      st.at_start = true;
      return st;
    }
    if (bytes.size() - at < 2) return st;
    const auto b0 = static_cast<unsigned char>(bytes[at]), b1 = static_cast<unsigned char>(bytes[at + 1]);
    const std::size_t extra = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
    const std::size_t header = 2 + extra + ((b1 & 0x80) ? 4 : 0);
    if (bytes.size() - at < header) return st;
    std::uint64_t len = b1 & 0x7f;
    if (extra > 0) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
    }
    if ((b0 & 0x0f) == FrameScanner::close_opcode) st.close = true;
    if (len > max) {
      st.ok = false;
      return st;
    }
    at += header;
    if (bytes.size() - at < len) return st;
    at += static_cast<std::size_t>(len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t max = std::uint64_t{1} << (data[0] & 63);
  const std::size_t piece = 1 + (data[0] >> 6) * 5;
  std::string_view stream = fuzz::text(data + 1, size - 1);

  FrameScanner whole(max);
  const bool whole_ok = whole.feed(stream.data(), stream.size());
  const State want = expected(stream, max);
  fuzz::check(of(whole, whole_ok) == want, "the scanner does not read the stream as it is framed");
  fuzz::check(whole.failed() == !want.ok, "failed() disagrees with what feed answered");

  for (std::size_t step : {std::size_t{1}, piece}) {
    FrameScanner parts(max);
    bool ok = true;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      auto n = std::min(step, stream.size() - at);
      ok = parts.feed(stream.data() + at, n);
      if (!ok) break;
    }
    fuzz::check(of(parts, ok) == want, "the pieces a stream comes in change what the scanner sees");
  }
  return 0;
}
