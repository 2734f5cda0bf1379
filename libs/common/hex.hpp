// Lowercase hex and standard base64 codecs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

std::string to_hex(std::string_view bytes);
// Either case accepted; std::nullopt for odd length or a non-hex character.
std::optional<std::string> from_hex(std::string_view hex);
std::string to_base64(std::string_view bytes);
std::optional<std::string> from_base64(std::string_view text);
// Standard base64 as its canonical encoding only: padding required, no other
// character anywhere, the unused bits of the last symbol zero. On a fault
// std::nullopt, with its description in `error` when given.
std::optional<std::string> from_base64_strict(std::string_view text, std::string* error = nullptr);

}  // namespace common
