#include "common/text.hpp"

#include <cstddef>
#include <cstdint>

namespace common::text {

namespace {

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the well-formed multi-byte sequence at the front of `s` and its code
// point; 0 when there is none (a stray byte is never white space).
std::size_t decode(std::string_view s, char32_t& c) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return c = b(0), 1;
  std::size_t n = (b(0) & 0xE0) == 0xC0 ? 2 : (b(0) & 0xF0) == 0xE0 ? 3 : (b(0) & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  c = b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  return n;
}

}  // namespace

std::string_view trim(std::string_view s) {
  for (char32_t c; std::size_t n = decode(s, c);) {
    if (!white(c)) break;
    s.remove_prefix(n);
  }
  // From the back: step over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    if (decode(s.substr(start), c) != s.size() - start || !white(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace common::text
