// Fuzz target: the strict reader gives a value or a positioned fault for any
// bytes, and a value it gives, written out and read again, is the same value
// (of a key given twice the last one counts, as in `to_json`).
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = common::json;
  std::string_view text = fuzz::text(data, size);
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const json::Error& e) {
    fuzz::positioned(e, text);
    return 0;
  }
  json::Json j = v.to_json();
  for (const std::string& again : {json::compact(j), json::pretty(j)}) {
    json::Value back;
    try {
      back = json::parse(again);
    } catch (const json::Error&) {
      fuzz::fault("a value written does not read back");
    }
    fuzz::check(back.type == v.type, "the value read back has another type");
    fuzz::check(back.to_json() == j, "the value read back differs");
  }
  return 0;
}
