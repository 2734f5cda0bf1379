// Fuzz target: the readers of runtime answers take any bytes. `extract_reply`
// gives a trimmed, non-empty text or a refusal; usage and model never throw.
#include <cstdint>
#include <string_view>

#include "ambrel_brain/agent.hpp"
#include "ambrel_brain/openvrisk.hpp"
#include "common/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    std::string reply = ambrel_brain::openvrisk::extract_reply(text);
    if (reply.empty() || common::unicode::trim(reply) != reply) __builtin_trap();
  } catch (const ambrel_brain::Error& e) {
    if (e.kind() != ambrel_brain::Error::Kind::Refused) __builtin_trap();
  }
  (void)ambrel_brain::agent::usage_from_response(text);
  (void)ambrel_brain::agent::model_from_response(text);
  return 0;
}
