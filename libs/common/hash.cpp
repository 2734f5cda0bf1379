/*
 * Folds each byte into the state by XOR, then multiplies by the FNV prime.
 */
#include "common/hash.hpp"

namespace common {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace common
