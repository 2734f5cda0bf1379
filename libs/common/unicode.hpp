// Code points of UTF-8 text: validation, decoding with the replacement of bad
// bytes, quoting for debug output, the
// Unicode alphanumeric and white-space tests, trimming, words, and padding that
// counts characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::unicode {

struct Decoded {
  char32_t code = 0xFFFD;  // U+FFFD when not valid
  std::size_t length = 1;  // bytes taken: the sequence, or the maximal invalid part of one
  bool valid = false;
};
// The first code point of `s` (not empty). An invalid sequence takes the
// longest prefix that could have begun a valid one, at least one byte.
Decoded decode(std::string_view s);

// The White_Space property: \t..\r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool white_space(char32_t c);
// `s` without white space at either end; invalid bytes are not white space.
std::string_view trim(std::string_view s);
// Whether `s` is nothing but white space (or empty).
bool blank(std::string_view s);
// The number of words of `s`: maximal runs of characters that are not white space.
std::size_t words(std::string_view s);

// Alphabetic or numeric (general category N*) in the Unicode sense.
bool alphanumeric(char32_t c);

void append(std::string& out, char32_t c);
// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool valid(std::string_view bytes);
// `bytes` with every invalid part replaced by one U+FFFD, as paths and outside
// texts are shown to people.
std::string lossy(std::string_view bytes);
// `text` in double quotes with the escapes a reader can retype: \" \\ \n \r
// \t \0, other control characters (C0, DEL, C1) as \u{hex}; invalid parts
// become U+FFFD.
std::string debug_quoted(std::string_view text);
// Outside text (an item id a node sent) made safe for one line of output: the
// control characters escaped as in `debug_quoted`, no quotes added and
// nothing else changed, so it can neither break a line nor drive a terminal.
std::string printable(std::string_view text);
// The same for a text of several lines (a command's error report): its line
// feeds kept, every other control character escaped.
std::string printable_lines(std::string_view text);
// The number of code points (an invalid part counts as one).
std::size_t length(std::string_view text);
// The first `n` code points of `text`; an invalid part counts as one and
// becomes U+FFFD.
std::string head(std::string_view text, std::size_t n);
// At most `bytes` bytes of `text`, cut between characters (an invalid part
// counts as one character).
std::string_view cut_bytes(std::string_view text, std::size_t bytes);
// `text` followed by spaces up to `width` code points; longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace common::unicode
