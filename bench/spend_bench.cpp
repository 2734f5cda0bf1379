// The "spend" snapshot's ledger reading on a large ledger: the first pass over
// the file, then a cycle with nothing new, beside what re-totalling the same
// month's entries held in memory costs (the work a cycle did before it kept
// running totals), in the same run.
// Usage: spend_bench LEDGER
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "dedivu_duze/spending/spend.hpp"

namespace spend = dedivu_duze::spend;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LEDGER\n", argv[0]);
    return 2;
  }
  const std::int64_t from = spend::month_start(common::Clock::system());
  spend::LedgerTail ledger(argv[1]);
  auto t0 = Clock::now();
  const auto& totals = ledger.since(from);
  double first = ms_since(t0);
  std::printf("first pass: %.0f ms, %.2f $ over %zu sources, peak %.1f MiB\n", first, totals.sum(),
              totals.by_source().size(), static_cast<double>(peak_kib()) / 1024);

  std::vector<double> cycles;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    ledger.since(from);
    cycles.push_back(ms_since(t));
  }

  // The month's entries in memory and their totals, as each cycle computed them before.
  auto entries = spend::since(argv[1], from);
  std::vector<double> retotals;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    volatile double s = spend::sum(entries);
    auto a = spend::by_source(entries);
    auto b = spend::by_provider(entries);
    (void)s;
    retotals.push_back(ms_since(t));
  }
  std::printf("a cycle with nothing new: median %.3f ms; re-totalling the %zu entries in memory: median %.1f ms\n",
              median_ms(cycles), entries.size(), median_ms(retotals));
  return 0;
}
