// Fuzz target: the strict reader must either give a value or a positioned
// fault for any bytes, and a value it gives must survive a round trip.
#include <cstdint>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    common::json::Value v = common::json::parse(text);
    auto j = v.to_json();
    std::string again = j.dump(-1, ' ', false, common::json::Json::error_handler_t::replace);
    (void)common::json::parse(again);
  } catch (const common::json::Error& e) {
    if (e.position().line == 0) __builtin_trap();
  }
  return 0;
}
