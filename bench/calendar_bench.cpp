// Today's calendar from a large feed: EVENTS recurring events (daily, weekly,
// weekly on listed days, some in a named zone, some with COUNT) whose starts
// lie YEARS back, read and expanded to today's lines. Prints the best time of
// RUNS passes and the process's peak resident memory.
// Usage: calendar_bench [EVENTS [YEARS [RUNS]]]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "dedivu_duze/chores/calendar.hpp"

namespace calendar = dedivu_duze::calendar;

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int years = argc > 2 ? std::atoi(argv[2]) : 20;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::time_t first = now - static_cast<std::int64_t>(years) * 365 * 86400;
  std::tm start{};
  ::gmtime_r(&first, &start);
  std::string feed = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  static const char* kRules[] = {"FREQ=DAILY", "FREQ=WEEKLY", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=DAILY;COUNT=100000",
                                 "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH"};
  for (int i = 0; i < events; ++i) {
    const char* zone = i % 3 == 0 ? ";TZID=Europe/Berlin" : "";
    feed += fmt::format(
        "BEGIN:VEVENT\r\nUID:{}@bench\r\nSUMMARY:Событие {}\r\nDTSTART{}:{:04}{:02}{:02}T{:02}{:02}00\r\n"
        "DTEND{}:{:04}{:02}{:02}T{:02}{:02}00\r\nRRULE:{}\r\nEXDATE{}:{:04}{:02}{:02}T{:02}{:02}00\r\nEND:VEVENT\r\n",
        i, i, zone, start.tm_year + 1900, start.tm_mon + 1, start.tm_mday, 8 + i % 12, (i * 5) % 60, zone,
        start.tm_year + 1900, start.tm_mon + 1, start.tm_mday, 9 + i % 12, (i * 5) % 60, kRules[i % 5], zone,
        start.tm_year + 1901, start.tm_mon + 1, start.tm_mday, 8 + i % 12, (i * 5) % 60);
  }
  feed += "END:VCALENDAR\r\n";

  double best = 1e18;
  std::size_t kept = 0, listed = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto parsed = calendar::parse(feed, now);
    auto lines = calendar::today(parsed, now);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    kept = parsed.size();
    listed = lines.size();
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("%d events starting %d years back (%zu KiB of feed): best of %d %.1f ms, %zu occurrences kept, "
              "%zu listed today; peak resident %.1f MB\n",
              events, years, feed.size() / 1024, runs, best, kept, listed, u.ru_maxrss / 1024.0);
}
