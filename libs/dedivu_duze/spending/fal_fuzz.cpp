// Whatever a ticket file or a queue reply holds: a ticket that reads comes
// back the same from its own text, and a reply gives an asset or none and a
// shortened text that is valid UTF-8 when the reply was.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode.hpp"
#include "dedivu_duze/spending/fal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fal = dedivu_duze::fal;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto t = fal::from_text(text);
    if (fal::from_text(fal::to_text(t)) != t && t.usd == t.usd) std::abort();
  } catch (const std::runtime_error&) {
  }
  try {
    auto reply = common::json::parse(text).to_json();
    (void)fal::asset(reply);
  } catch (const common::json::Error&) {
  }
  auto shown = fal::коротко(text);
  if (common::unicode::valid(text) && !common::unicode::valid(shown)) std::abort();
  try {
    (void)fal::from_base64(text);
  } catch (const fal::Base64Error&) {
  }
  return 0;
}
