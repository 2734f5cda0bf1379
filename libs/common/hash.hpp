// Small non-cryptographic hashes: stable across builds and machines, for
// markers and seeds that must come out the same every time (never for
// anything an attacker may choose to collide).
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

// The standard 64-bit FNV-1a hash of the bytes (offset basis
// 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace common
