// Whatever "промпты.json" holds, reading it never throws, and overrides that
// were read come back the same from a file written with them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/workshop/prompts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace prompts = dedivu_duze::prompts;
  prompts::Saved saved = prompts::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  common::json::Json rules = common::json::Json::object();
  for (const auto& [key, text] : saved) {
    // Invalid UTF-8 has no JSON form to write back.
    if (!common::unicode::valid(key) || !common::unicode::valid(text)) return 0;
    rules[key] = text;
  }
  common::json::Json doc = {{"rules", rules}};
  if (prompts::parse(doc.dump()) != saved) std::abort();
  return 0;
}
