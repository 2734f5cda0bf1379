// Fuzz target: any bytes either read as a frame or fail with a parse error,
// and a frame that reads is written and read back as the same frame.
#include <cstdint>
#include <string_view>

#include "duvovo_zazi/frame/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace channel = duvovo_zazi::channel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<channel::Frame> frame;
  try {
    frame = channel::read(text);
  } catch (const common::json::Error&) {
    return 0;
  }
  std::string written = channel::write(*frame);  // everything read is valid UTF-8
  channel::Frame again = channel::read(written);
  if (!(again == *frame) || channel::write(again) != written) __builtin_trap();
  if (auto chunk = channel::read_chunk(text)) {
    if (channel::write_chunk(chunk->offset, chunk->data) != text) __builtin_trap();
  }
  return 0;
}
