/*
 * Decodes UTF-8 one code point at a time with decode, which holds each sequence to the well-formed
 * ranges and reports how many bytes an invalid part takes. Every other function loops on it,
 * stepping by Decoded::length, so an invalid part is consumed whole and then kept, replaced by
 * U+FFFD or escaped.
 */
#include "common/unicode.hpp"
#include "common/unicode_case.hpp"
#include "common/unicode_line.hpp"

#include <algorithm>
#include <iterator>

namespace common::unicode {

namespace {

struct Range {
  char32_t first, last;
};
// The binary search in alphanumeric needs these ranges sorted by first and not overlapping.
constexpr Range kAlnum[] = {
#include "common/unicode_alnum.inc"
};

}  // namespace

Decoded decode(std::string_view s) {
  // s[0] is read unchecked, so callers must pass a non-empty view; every loop here tests for empty
  // first.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, cp = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes 80..BF, C0, C1 and F5..FF begin no sequence; the default Decoded takes
    // that one byte as invalid.
    return {};
  }
  for (std::size_t k = 1; k < n; ++k) {
    // A sequence cut short by the end of s takes the k bytes seen so far as one invalid part.
    if (k >= s.size()) return {0xFFFD, k, false};
    auto b = static_cast<unsigned char>(s[k]);
    // Only the second byte has a narrowed range. Example: E0 80 fails here at k=1, giving {FFFD,
    // 1, false}; the 80 then decodes alone, so lossy writes two replacements.
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n, true};
}

bool alphanumeric(char32_t c) {
  // Finds the first range starting above c; c is in the table only when the range just before it
  // reaches c.
  auto it = std::upper_bound(std::begin(kAlnum), std::end(kAlnum), c,
                             [](char32_t x, const Range& r) { return x < r.first; });
  return it != std::begin(kAlnum) && c <= std::prev(it)->last;
}

// Picks the byte count by size. Example: U+00E9 is below 0x800, so it becomes 0xC0|0x03 = C3, then
// 0x80|0x29 = A9.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool valid(std::string_view bytes) {
  while (!bytes.empty()) {
    auto d = decode(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

namespace {

// Appends `text` with its control characters escaped; `quoting` also escapes
// the quote and the backslash, for a text shown in quotes; `lines` keeps the
// line feeds.
void escape_into(std::string& out, std::string_view text, bool quoting, bool lines = false) {
  static constexpr char hex[] = "0123456789abcdef";
  while (!text.empty()) {
    auto d = decode(text);
    if (!d.valid) {
      append(out, 0xFFFD);
    } else {
      switch (d.code) {
        case '"': out += quoting ? "\\\"" : "\""; break;
        case '\\': out += quoting ? "\\\\" : "\\"; break;
        case '\n': out += lines ? "\n" : "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (d.code < 0x20 || d.code == 0x7F || (d.code >= 0x80 && d.code < 0xA0)) {
            out += "\\u{";
            if (d.code >= 0x10) out += hex[d.code >> 4];
            out += hex[d.code & 0xF];
            out += '}';
          } else {
            out.append(text.substr(0, d.length));
          }
      }
    }
    text.remove_prefix(d.length);
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  escape_into(out, text, true);
  out += '"';
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, false);
  return out;
}

std::string printable_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, false, true);
  return out;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto d = decode(bytes);
    if (d.valid) out.append(bytes.substr(0, d.length));
    else append(out, 0xFFFD);
    bytes.remove_prefix(d.length);
  }
  return out;
}

namespace {
char32_t lower_of(char32_t c) {
  // ASCII and Latin-1 capitals sit 0x20 below their small letters; D7 is the multiplication sign.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  // In Latin Extended-A each capital is followed by its small letter, and capitals are even except
  // in 139..148 and 179..17E. Example: 141 is odd inside 139..148, so it maps to 142.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((c % 2 == 1) == odd_capitals) return c + 1;
    return c;
  }
  if (c == 0x178) return 0xFF;
  if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2)) return c + 0x20;
  // 400..40F move 0x50 up to 450..45F; in the later Cyrillic blocks each even code point is a
  // capital with its small letter next.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) && c % 2 == 0)
    return c + 1;
  return c;
}
}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Decoded d = decode(text);
    if (d.valid) append(out, lower_of(d.code));
    else out.append(text.substr(0, d.length));
    text.remove_prefix(d.length);
  }
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (; !text.empty(); ++n) text.remove_prefix(decode(text).length);
  return n;
}

std::string head(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t chars = 0; !text.empty() && chars < n; ++chars) {
    auto d = decode(text);
    if (d.valid) out.append(text.substr(0, d.length));
    else append(out, 0xFFFD);
    text.remove_prefix(d.length);
  }
  return out;
}

std::string first_line(std::string_view text, std::size_t n) {
  // With no line feed, find gives npos and the whole text is kept; a carriage return is dropped
  // only before a line feed.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() != text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return head(line, n);
}

std::string_view cut_bytes(std::string_view text, std::size_t bytes) {
  std::size_t at = 0;
  // Stops before the first character that would end past bytes. Example: "ab€" with 4: a ends at
  // 1, b at 2, € would end at 5, so "ab" is kept.
  while (at < text.size()) {
    std::size_t next = at + decode(text.substr(at)).length;
    if (next > bytes) break;
    at = next;
  }
  return text.substr(0, at);
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = length(text); n < width; ++n) out.push_back(' ');
  return out;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // In one pass, begin becomes the first code point that is not white space and end the end of the
  // last one; invalid parts count as not blank.
  std::size_t begin = 0, end = 0;  // [begin, end): first to last code point that is not white space
  bool seen = false;
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode(s.substr(pos));
    bool blank = d.valid && white_space(d.code);
    if (!blank && !seen) begin = pos, seen = true;
    pos += d.length;
    if (!blank) end = pos;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

bool blank(std::string_view s) { return trim(s).empty(); }

std::size_t words(std::string_view s) {
  std::size_t count = 0;
  bool in_word = false;
  while (!s.empty()) {
    const Decoded d = decode(s);
    s.remove_prefix(d.length);
    const bool space = d.valid && white_space(d.code);
    // A word is counted at each non-white code point that comes after white space or at the start.
    if (!space && !in_word) ++count;
    in_word = !space;
  }
  return count;
}

}  // namespace common::unicode
