// Whatever the service sends back, the audio check answers without reading
// past the bytes.
#include <cstdint>
#include <string_view>

#include "dedivu_duze/spending/voice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)dedivu_duze::voice::audio(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
