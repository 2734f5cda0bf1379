// Whatever "модели.json" holds, reading it gives choices or a positioned
// fault, and choices that were read come back the same from their own file text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dedivu_duze/spending/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = dedivu_duze::models;
  models::Saved choices;
  try {
    choices = models::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const common::json::Error& e) {
    if (e.position().line == 0) std::abort();
    return 0;
  }
  if (models::parse(models::render(choices)) != choices) std::abort();
  return 0;
}
