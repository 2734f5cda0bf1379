// Small text helpers on UTF-8 strings.
#pragma once

#include <string_view>

namespace common::text {

// `s` without the white space at both ends: ASCII blanks and line breaks and the
// other Unicode White_Space characters (NEL, no-break and typographic spaces,
// line and paragraph separators, ideographic space).
std::string_view trim(std::string_view s);

}  // namespace common::text
