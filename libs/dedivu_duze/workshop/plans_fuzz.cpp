// Fuzz target: whatever a language model answers to the guest planners, the
// plan readers give a plan that holds what a builder needs, or nothing, and
// never throw; the body-change reading of a guest's words never throws.
#include <cstdint>
#include <string_view>

#include "common/unicode.hpp"
#include "dedivu_duze/workshop/guestprompt.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace guestprompt = dedivu_duze::guestprompt;
  using common::unicode::trim;
  std::string_view answer = fuzz::text(data, size);
  auto trimmed = [&](const std::string& s) { return trim(s) == s; };

  if (auto r = guestprompt::разбор_из(answer)) {
    fuzz::check(!r->instruction.empty() && trimmed(r->instruction), "an analysis without its instruction");
    fuzz::check(r->understood, "an analysis read from an answer is not marked understood");
  }
  if (auto plan = guestprompt::план_из(answer)) {
    fuzz::check(!plan->scene.empty() || !plan->motion.empty(), "a footage plan with neither scene nor motion");
    fuzz::check(trimmed(plan->scene) && trimmed(plan->motion), "a footage plan's texts are not trimmed");
    for (const auto& a : plan->avoid) fuzz::check(!a.empty() && trimmed(a), "an empty or untrimmed item to avoid");
  }
  if (guestprompt::первый_объект(answer))
    fuzz::check(answer.find('{') != std::string_view::npos, "an object read from an answer without a brace");
  (void)guestprompt::body_change(answer);
  return 0;
}
