// Fuzz target: any feed reads into events whose ends are not before their
// starts, and a feed of valid UTF-8 gives today's lines of valid UTF-8 on one
// line each. Run with a per-input time limit of a few seconds (its options
// beside its seeds): the expansion's cost must follow the occurrences kept,
// so a slow input is a fault too.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "common/unicode.hpp"
#include "dedivu_duze/chores/calendar.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace calendar = dedivu_duze::calendar;
  // A zone with clock changes, so that skipped and repeated times are met.
  static const bool zoned = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return true;
  }();
  (void)zoned;
  constexpr std::int64_t now = 1'742'990'400;  // 2025-03-26 12:00 UTC, a Wednesday before the spring change
  const auto text = fuzz::text(data, size);
  const auto events = calendar::parse(text, now);
  for (const auto& e : events) fuzz::check(e.end >= e.start, "an event ends before it starts");
  const bool valid = common::unicode::valid(text);
  for (const auto& line : calendar::today(events, now)) {
    fuzz::check(!valid || common::unicode::valid(line), "a line of a valid feed is not valid UTF-8");
    fuzz::check(line.find('\n') == std::string::npos, "a line breaks");
  }
  return 0;
}
