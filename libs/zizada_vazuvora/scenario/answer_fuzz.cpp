// Fuzz target: whatever a model answers, finding a scenario in it gives
// nothing or a scenario with a shot, which is written to bytes that read back
// as the same scenario.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "zizada_vazuvora/scenario/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace script = zizada_vazuvora::script;
  const auto found = script::from_answer(fuzz::text(data, size));
  if (!found) return 0;
  fuzz::check(!found->shots.empty(), "a scenario without shots was found");
  const std::string bytes = script::pretty(*found);
  try {
    fuzz::check(script::from_text(bytes) == *found, "the scenario found reads back differently");
  } catch (const common::json::Error&) {
    fuzz::fault("the scenario found does not read back");
  }
  return 0;
}
