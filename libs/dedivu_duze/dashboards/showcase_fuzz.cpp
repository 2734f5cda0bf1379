// Fuzz target: the showcase file "витрина.json", which the daemon reads for
// the app whatever left it so. It reads as a showcase or as none; one that
// reads, written as the showcase writes it, reads back the same.
#include <cstdint>
#include <fstream>
#include <string_view>

#include "common/json.hpp"
#include "dedivu_duze/dashboards/dashboards.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dashboards = dedivu_duze::dashboards;
  namespace json = common::json;
  static const std::filesystem::path state = [] {
    auto dir = fuzz::scratch() / "state";
    std::filesystem::create_directories(dir);
    return dir;
  }();
  const auto file = dashboards::showcase_path(state);
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << fuzz::text(data, size); }

  const auto shown = dashboards::showcase(state);
  if (!shown) return 0;
  (void)dashboards::to_json(*shown).dump();
  json::OrderedJson j;
  j["pages"] = shown->pages;
  j["at"] = shown->at;
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << json::pretty(j); }
  fuzz::check(dashboards::showcase(state) == shown, "a showcase written back reads otherwise");
  return 0;
}
