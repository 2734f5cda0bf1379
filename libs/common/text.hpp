// Small text helpers on UTF-8.
#pragma once

#include <string_view>

namespace common::text {

// `s` without the Unicode white space (White_Space property: ASCII blanks and
// controls \t..\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) at both ends. Bytes that are not UTF-8 are kept.
std::string_view trim(std::string_view s);

}  // namespace common::text
