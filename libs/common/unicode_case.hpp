// Lower-casing of UTF-8 text (implemented with the other code-point helpers
// in unicode.cpp; a header of its own so that few files depend on it).
#pragma once

#include <string>
#include <string_view>

namespace common::unicode {

// The lower-case form of Latin (ASCII, Latin-1, Latin Extended-A), Greek
// and Cyrillic capitals; every other code point, and invalid bytes, as given.
std::string lower(std::string_view text);

}  // namespace common::unicode
