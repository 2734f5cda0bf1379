// Fuzz target: a scenario text reads as a scenario or as a positioned fault
// (and `parse` words that fault without failing); a scenario that reads is
// written to bytes that read back as the same scenario and write the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "zizada_vazuvora/scenario/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = common::json;
  namespace script = zizada_vazuvora::script;
  const std::string_view text = fuzz::text(data, size);
  script::Script s;
  try {
    s = script::from_text(text);
  } catch (const json::Error& e) {
    fuzz::positioned(e, text);
    auto worded = script::parse(text);
    fuzz::check(std::holds_alternative<std::string>(worded), "parse reads what the reader refuses");
    fuzz::check(std::get<std::string>(worded).find(e.what()) != std::string::npos, "parse lost the reader's fault");
    return 0;
  }
  fuzz::check(std::holds_alternative<script::Script>(script::parse(text)), "parse refuses what the reader reads");
  const std::string bytes = script::pretty(s);
  script::Script back;
  try {
    back = script::from_text(bytes);
  } catch (const json::Error&) {
    fuzz::fault("a written scenario does not read back");
  }
  fuzz::check(back == s, "the scenario read back differs");
  fuzz::check(script::pretty(back) == bytes, "the same scenario is written differently");
  return 0;
}
