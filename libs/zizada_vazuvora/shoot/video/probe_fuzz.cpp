// Fuzz target: ffprobe's answer to the length of a voice line, whatever a
// file made it print. A length read is a finite number of seconds.
#include <cmath>
#include <cstdint>

#include "fuzz_check.hpp"
#include "zizada_vazuvora/shoot/video/assemble.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto seconds = zizada_vazuvora::video::секунды_ffprobe(fuzz::text(data, size)))
    fuzz::check(std::isfinite(*seconds), "a length that is no number");
  return 0;
}
