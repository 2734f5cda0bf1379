// libsodium, initialised once before its first use: every module that calls
// it goes through here first. Safe from any thread.
#pragma once

#include <cstdint>

namespace common::sodium {

// Throws std::runtime_error when libsodium cannot open the system's random source.
void init();

// Four bytes of the system's random source read as an unsigned number.
std::uint32_t random_u32();

}  // namespace common::sodium
