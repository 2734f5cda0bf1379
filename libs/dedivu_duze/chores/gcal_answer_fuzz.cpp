// Fuzz target: the agent's calendar answer either gives changes, each of which
// can be described, or no changes; nothing else escapes.
#include <cstdint>
#include <string_view>

#include "dedivu_duze/chores/gcal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  if (auto changes = dedivu_duze::gcal::changes_from_answer(answer))
    for (const auto& c : *changes) (void)c.describe();
  return 0;
}
