// Today's calendar from a large feed: EVENTS recurring events (daily, weekly,
// weekly on listed days, some in a named zone, some with COUNT) whose starts
// lie YEARS back, read and expanded to today's lines. Prints the best time of
// RUNS passes and the process's peak resident memory. Then feeds of rules
// that start far back and repeat rarely (every millionth week on Mondays and
// the like: what an invitation can put into the owner's calendar) of 100 and
// 200 events and of 1 MiB, read one after another.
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

  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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
  std::printf(
      "%d events starting %d years back (%zu KiB of feed): best of %d %.1f ms, %zu occurrences kept, "
      "%zu listed today; peak resident %.1f MB\n",
      events, years, feed.size() / 1024, runs, best, kept, listed, u.ru_maxrss / 1024.0);

  static const char* kRare[] = {"FREQ=WEEKLY;INTERVAL=1000000;BYDAY=MO", "FREQ=DAILY;INTERVAL=1000000;BYDAY=MO",
                                "FREQ=WEEKLY;INTERVAL=5000;BYDAY=MO,TU,WE,TH,FR,SA,SU",
                                "FREQ=DAILY;INTERVAL=35000;BYDAY=MO,TU,WE,TH,FR,SA,SU"};
  static const char* kFar[] = {"DTSTART:19000101T100000", "DTSTART;TZID=Europe/Berlin:00010101T100000"};
  struct Feed {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    std::size_t events = 0;
  };
  auto rare = [&](std::size_t count, std::size_t bytes) {
    Feed f;
    std::string& text = f.text;
    for (std::size_t& i = f.events; i < count || text.size() < bytes; ++i)
      text += fmt::format("BEGIN:VEVENT\r\nUID:{}@bench\r\nSUMMARY:Приглашение\r\n{}\r\nRRULE:{}\r\nEND:VEVENT\r\n", i,
                          kFar[i / 4 % 2], kRare[i % 4]);
    text += "END:VCALENDAR\r\n";
    return f;
  };
  const Feed feeds[] = {rare(100, 0), rare(200, 0), rare(0, 1 << 20)};
  std::string line = "far-back rare rules:";
  double total = 0;
  for (const auto& f : feeds) {
    const auto t0 = std::chrono::steady_clock::now();
    auto parsed = calendar::parse(f.text, now);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    total += ms;
    line += fmt::format(" {} events ({:.1f} KiB) {:.1f} ms, {} kept;", f.events, f.text.size() / 1024.0, ms,
                        parsed.size());
  }
  std::printf("%s together %.1f ms\n", line.c_str(), total);
}
