// The first line of a text, cut by characters (implemented with the other
// code-point helpers in unicode.cpp; a header of its own so that few files
// depend on it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::unicode {

// The first line of `text` (up to the first line feed, a carriage return
// just before it dropped), cut to its first `n` code points as `head` cuts:
// how an error quotes a long outside answer.
std::string first_line(std::string_view text, std::size_t n);

}  // namespace common::unicode
