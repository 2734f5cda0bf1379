// Whatever a provider answers, reading the reply gives a non-empty trimmed
// answer or an error text, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode.hpp"
#include "dedivu_duze/workshop/guesttext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace guesttext = dedivu_duze::guesttext;
  if (size < 1) return 0;
  long status = data[0] % 2 == 0 ? 200 : 400 + data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::string_view provider : {"anthropic", "openai"}) {
    try {
      std::string answer = guesttext::read_reply(provider, status, body);
      if (answer.empty() || common::unicode::trim(answer) != answer) std::abort();
    } catch (const guesttext::Error& e) {
      if (!std::string_view(e.what()).starts_with(provider)) std::abort();
    }
  }
  return 0;
}
