#include "duvovo_zazi/sodium.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "common/sodium.hpp"

#include "duvovo_zazi/bytes.hpp"

namespace duvovo_zazi {

namespace sodium {
void init() { common::sodium::init(); }
}  // namespace sodium

NoRandom::NoRandom(std::string why)
    : std::runtime_error("системный источник случайных чисел недоступен: " + why), why_(std::move(why)) {}

void system_random(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes per call, on Linux and macOS alike.
  for (std::size_t done = 0; done < out.size();) {
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, n) != 0) throw NoRandom(std::strerror(errno));
    done += n;
  }
}

}  // namespace duvovo_zazi
