#include "common/sodium.hpp"

#include <stdexcept>

#include <sodium.h>

namespace common::sodium {

void init() {
  static const bool ok = ::sodium_init() >= 0;
  // sodium_init fails only when it cannot open the system's randomness source.
  if (!ok) throw std::runtime_error("libsodium cannot be initialised");
}

std::uint32_t random_u32() {
  init();
  std::uint32_t n = 0;
  ::randombytes_buf(&n, sizeof n);
  return n;
}

}  // namespace common::sodium
