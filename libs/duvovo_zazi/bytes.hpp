// Byte types shared by the link modules.
//
// `NoRandom` and `system_random` are implemented in sodium.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace duvovo_zazi {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::string_view as_chars(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The system's randomness source failed; `why` is the system's error text.
class NoRandom : public std::runtime_error {
 public:
  explicit NoRandom(std::string why);
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};

// Fills `out` from the system's randomness source. Throws NoRandom when the
// source fails.
void system_random(std::span<std::uint8_t> out);

}  // namespace duvovo_zazi
