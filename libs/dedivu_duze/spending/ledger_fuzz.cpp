// Fuzz target: the spending ledger "расходы.jsonl" as the readers take it,
// whatever a crash, a disk fault or a hand edit left in it. Every entry read
// is written as a line and read back as the same entry; the totals account
// for every entry once; the unresolved submissions are among the entries;
// and a line appended afterwards is read back as the last entry, whatever
// the file ended with.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "dedivu_duze/spending/spend.hpp"
#include "fuzz_check.hpp"

namespace {
namespace spend = dedivu_duze::spend;

std::uint64_t times(const std::vector<spend::Total>& totals) {
  std::uint64_t n = 0;
  for (const auto& t : totals) n += t.times;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = [] {
    auto dir = fuzz::scratch() / "state";
    std::filesystem::create_directories(dir);
    return spend::path(dir);
  }();
  static common::ManualClock clock;
  const spend::Ledger ledger{file, clock};

  std::string_view text = fuzz::text(data, size);
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  auto entries = spend::since(file, INT64_MIN);
  for (const auto& e : entries) {
    if (!std::isfinite(e.usd)) continue;
    std::string line = spend::to_line(e);
    fuzz::check(line.find('\n') == std::string::npos, "an entry's line holds a line feed");
    fuzz::check(spend::from_line(line) == e, "an entry does not read back from its line");
  }
  fuzz::check(times(spend::by_source(entries)) == entries.size(), "the totals by source miss entries");
  fuzz::check(times(spend::by_provider(entries)) == entries.size(), "the totals by provider miss entries");
  for (const auto& u : spend::unresolved(file, INT64_MIN)) {
    fuzz::check(u.state == spend::State::Unknown, "a settled line is unresolved");
    fuzz::check(std::find(entries.begin(), entries.end(), u) != entries.end(), "an unresolved line is no entry");
  }

  spend::Entry booked{1765700000, spend::Source::Images,   "fal",       "fal-ai/flux", 0.25,
                      "картинка", spend::State::Confirmed, std::nullopt};
  spend::note(ledger, booked);
  auto after = spend::since(file, INT64_MIN);
  fuzz::check(!after.empty() && after.back() == booked, "a line appended to the ledger is not read back");
  fuzz::check(after.size() >= entries.size(), "appending a line lost entries");
  return 0;
}
