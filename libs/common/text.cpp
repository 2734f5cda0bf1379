#include "common/text.hpp"

#include <algorithm>

namespace common::text {

namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point spelled by exactly the bytes of `s`, or U+FFFF when they are
// not one well-formed sequence of up to three bytes (longer ones hold no white space).
char32_t decode(std::string_view s) {
  if (s.size() == 1 && byte(s, 0) < 0x80) return byte(s, 0);
  if (s.size() == 2 && (byte(s, 0) & 0xE0) == 0xC0 && continuation(byte(s, 1)))
    return char32_t(byte(s, 0) & 0x1F) << 6 | (byte(s, 1) & 0x3F);
  if (s.size() == 3 && (byte(s, 0) & 0xF0) == 0xE0 && continuation(byte(s, 1)) && continuation(byte(s, 2)))
    return char32_t(byte(s, 0) & 0x0F) << 12 | char32_t(byte(s, 1) & 0x3F) << 6 | (byte(s, 2) & 0x3F);
  return 0xFFFF;
}

std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = std::min(lead_length(byte(s, 0)), s.size());
    if (!white_space(decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = 1;  // back up over continuation bytes to the lead byte
    while (n < s.size() && n < 3 && continuation(byte(s, s.size() - n))) ++n;
    if (!white_space(decode(s.substr(s.size() - n)))) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace common::text
