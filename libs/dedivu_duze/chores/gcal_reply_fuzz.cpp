// Fuzz target: a Calendar API reply body gives an event read leniently, or the
// client's own error; the error text of a refused status is valid UTF-8.
#include <cstdint>
#include <string_view>

#include "common/unicode.hpp"
#include "dedivu_duze/chores/gcal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gcal = dedivu_duze::gcal;
  std::string body(reinterpret_cast<const char*>(data), size);
  try {
    (void)gcal::entry(gcal::json_or_error(dedivu_duze::net::Response{200, {}, body}));
  } catch (const gcal::Error&) {
  }
  try {
    gcal::json_or_error(dedivu_duze::net::Response{404, {}, body});
  } catch (const gcal::Error& e) {
    if (!common::unicode::valid(e.what())) __builtin_trap();
  }
  return 0;
}
