#include "duvovo_zazi/channel/ws_frames.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace duvovo_zazi::channel {
namespace channel_ws_frames_test {

// A frame's header for a payload of `len` bytes (masked as a node sends them).
std::string header(std::uint8_t opcode, std::uint64_t len, bool masked) {
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  std::uint8_t mask = masked ? 0x80 : 0;
  if (len < 126) {
    h += static_cast<char>(mask | len);
  } else if (len <= 0xffff) {
    h += static_cast<char>(mask | 126);
    h += static_cast<char>(len >> 8), h += static_cast<char>(len & 0xff);
  } else {
    h += static_cast<char>(mask | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xff);
  }
  if (masked) h += std::string("\x01\x02\x03\x04", 4);
  return h;
}

// Fed one byte at a time and all at once, a stream of frames gives the same answers.
TEST(FrameScanner, FollowsHeadersOfEveryLengthForm) {
  const std::uint64_t max = 70000;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok, close, boundary;
  };
  const Case cases[] = {
      {"small, medium and long frames",
       header(2, 5, true) + "abcde" + header(1, 300, true) + std::string(300, 'x') + header(2, max, true) +
           std::string(max, 'y'),
       true, false, true},
      {"inside a frame's payload", header(2, 10, false) + "abc", true, false, false},
      {"inside a header", header(2, 300, true).substr(0, 3), true, false, false},
      {"a close frame", header(2, 1, true) + "z" + header(8, 2, true) + "\x03\xe8", true, true, true},
      {"one byte over the largest frame", header(2, max + 1, true), false, false, false},
      {"a 64-bit length", header(2, std::uint64_t{1} << 40, true), false, false, false},
  };
  // The upgrade's HTTP head comes first; an "\r\n" inside it ends nothing.
  const std::string head = "GET /link HTTP/1.1\r\nHost: x\r\r\nUpgrade: websocket\r\n\r\n";
  {
    FrameScanner s(max);
    std::string close_in_head = "HTTP/1.1 101 Switching Protocols\r\n";  // "H" would read as a close
    s.feed(close_in_head.data(), close_in_head.size());
    EXPECT_FALSE(s.at_frame_start());
    EXPECT_FALSE(s.saw_close());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool bytewise : {false, true}) {
      FrameScanner s(max);
      bool ok = true;
      std::string bytes = head + c.bytes;
      if (bytewise) {
        for (char ch : bytes) ok = s.feed(&ch, 1) && ok;
      } else {
        ok = s.feed(bytes.data(), bytes.size());
      }
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(s.failed(), !c.ok);
      EXPECT_EQ(s.saw_close(), c.close);
      EXPECT_EQ(s.at_frame_start(), c.boundary);
    }
  }
}

}  // namespace channel_ws_frames_test
}  // namespace duvovo_zazi::channel
