/*
 * Checks the iCalendar reader, the recurrence expansion and today's lines against listed fixtures,
 * each run under the TZ it names, with `now` given as a local wall-clock time and read through
 * mktime. Small builders wrap VEVENT bodies into a feed. `dated` renders each event with its local
 * start date, so recurrences show where they fall. Two tests bound the reader's cost: this
 * thread's processor time for rules that start far back, and the heap bytes HeapPeak reports for
 * hostile feeds. The fixture tests drive facts::add_calendar against a fake feed server and a
 * manual clock. They check the block's text, that the fetch goes direct with no user agent, that
 * parsing stays off the I/O thread, and that failure reasons never carry the link or the feed's
 * content.
 */
#include "dedivu_duze/chores/calendar.hpp"

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "dedivu_duze/chores/facts.hpp"
#include "dedivu_duze/components/test_machine.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "fakes/feed.hpp"
#include "support/heap_peak.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::calendar {
namespace chores_calendar_test {

using testsupport::EnvGuard;

// A local wall-clock time "YYYY-MM-DD HH:MM" of the zone in TZ as epoch seconds.
std::int64_t local(const char* text) {
  ::tzset();
  // Comes after tzset, so mktime reads the wall time in the zone the calling test has just put in
  // TZ.
  std::tm tm{};
  // When strptime fails the expectation records it, but the zeroed tm is still converted below.
  EXPECT_TRUE(::strptime(text, "%Y-%m-%d %H:%M", &tm)) << text;
  // -1 lets mktime work out whether daylight saving applies at that wall time; a fixed 0 or 1
  // would put times on the other side of a change an hour off.
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

// Every event as "YYYY-MM-DD " and its line, the date being the local date
// of its start: the recurrences show where they fall.
std::vector<std::string> dated(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // localtime_r uses the same process zone as Event::line, so the date and the times agree.
    std::time_t t = e.start;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // Sixteen bytes hold "YYYY-MM-DD ", eleven characters, and the terminator.
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d ", &tm);
    out.push_back(day + e.line());
  }
  return out;
}

// The reader ignores the VCALENDAR lines, because a line is applied only while a VEVENT is open.
std::string feed(const std::string& body) { return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n"; }

// SUMMARY comes first, so a later SUMMARY in `props`, or in a nested VALARM, replaces it: the last
// line applied wins.
std::string event(const std::string& summary, const std::string& props) {
  return "BEGIN:VEVENT\r\nSUMMARY:" + summary + "\r\n" + props + "END:VEVENT\r\n";
}

// Now is Wednesday 2025-03-26 12:00 local unless a case says otherwise;
// Berlin moves its clocks on Sunday the 30th.
struct Case {
  const char* name;
  const char* tz;
  std::string ics;
  std::vector<std::string> want;  // every event of the feed, dated
  // Read by `local` at run time in the case's own TZ.
  const char* now = "2025-03-26 12:00";
};

// Each `want` lists every event parse keeps, in feed order, and within each event in start order.
TEST(CalendarFeed, FixturesExpandAsListed) {
  const char* moscow = "Europe/Moscow";
  const char* berlin = "Europe/Berlin";
  // The leading "\tX-STRAY" is a continuation with no line before it and is dropped. "Long", " er"
  // and "\t title" unfold, each losing one leading blank, into "Longer title". "Back" ends before
  // it starts, so its duration is clamped to 0 and it shows start–start. DAILY;COUNT=5 counts five
  // days but lists four, because the EXDATE day still counts. "Mars" and "Path" are not found in
  // the zone database, so they are read as local Moscow time.
  const Case cases[] = {
      {"folded lines, a stray continuation first, bare and CRLF endings",
       moscow,
       "\tX-STRAY\r\nBEGIN:VEVENT\nSUMMARY:Long\r\n er\r\n\t title\nDTSTART:20250326T150000\r\n"
       "DTEND:20250326T160000\nEND:VEVENT\n",
       {"2025-03-26 15:00–16:00 Longer title"}},
      {"an all-day date without an end lasts a day",
       moscow,
       event("Day", "DTSTART;VALUE=DATE:20250326\r\n"),
       {"2025-03-26 весь день — Day"}},
      {"Z and ZZ are UTC",
       moscow,
       event("Z", "DTSTART:20250326T100000Z\r\n") + event("ZZ", "DTSTART:20250326T100000ZZ\r\n"),
       {"2025-03-26 13:00–14:00 Z", "2025-03-26 13:00–14:00 ZZ"}},
      {"a TZID of the database is that zone's time, another is local",
       moscow,
       event("Berlin", "DTSTART;TZID=Europe/Berlin:20250326T100000\r\nDTEND;TZID=Europe/Berlin:20250326T103000\r\n") +
           event("Quoted", "DTSTART;TZID=\"Europe/Berlin\":20250326T100000\r\n") +
           event("Mars", "DTSTART;TZID=Mars/Base:20250326T100000\r\n") +
           event("Path", "DTSTART;TZID=../../../../usr/share/zoneinfo/Europe/Berlin:20250326T100000\r\n"),
       {"2025-03-26 12:00–12:30 Berlin", "2025-03-26 12:00–13:00 Quoted", "2025-03-26 10:00–11:00 Mars",
        "2025-03-26 10:00–11:00 Path"}},
      {"no start, an unreadable start, a negative duration",
       moscow,
       event("None", "DTEND:20250326T150000\r\n") + event("Bad", "DTSTART:2025-03-26\r\n") +
           event("Back", "DTSTART:20250326T150000\r\nDTEND:20250326T140000\r\n"),
       {"2025-03-26 15:00–15:00 Back"}},
      {"daily with COUNT, an EXDATE still counting",
       moscow,
       event("D", "DTSTART:20250326T130000\r\nRRULE:FREQ=DAILY;COUNT=5\r\nEXDATE:20250327T130000\r\n"),
       {"2025-03-26 13:00–14:00 D", "2025-03-28 13:00–14:00 D", "2025-03-29 13:00–14:00 D",
        "2025-03-30 13:00–14:00 D"}},
      {"weekly on Monday and Wednesday, and with COUNT=3",
       moscow,
       event("MW", "DTSTART:20250331T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n") +
           event("C", "DTSTART:20250331T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=3\r\n"),
       {"2025-03-31 10:00–11:00 MW", "2025-04-02 10:00–11:00 MW", "2025-04-07 10:00–11:00 MW",
        "2025-04-09 10:00–11:00 MW", "2025-03-31 10:00–11:00 C", "2025-04-02 10:00–11:00 C",
        "2025-04-07 10:00–11:00 C"}},
      {"BYDAY=XX falls back to once a week; ordinals read as weekdays",
       moscow,
       event("X", "DTSTART:20250331T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=XX\r\n") +
           event("O", "DTSTART:20250331T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=1MO,-1FR\r\n"),
       {"2025-03-31 10:00–11:00 X", "2025-04-07 10:00–11:00 X", "2025-03-31 10:00–11:00 O", "2025-04-04 10:00–11:00 O",
        "2025-04-07 10:00–11:00 O"}},
      {"keys in any case, values exact",
       moscow,
       event("k", "DTSTART:20250327T100000\r\nRRULE:freq=DAILY;count=2\r\n") +
           event("v", "DTSTART:20250327T100000\r\nRRULE:FREQ=daily\r\n") +
           event("b", "DTSTART:20250331T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=mo\r\n"),
       {"2025-03-27 10:00–11:00 k", "2025-03-28 10:00–11:00 k", "2025-03-27 10:00–11:00 v", "2025-03-31 10:00–11:00 b",
        "2025-04-07 10:00–11:00 b"}},
      {"a weekly 10:00 stays at 10:00 across the spring change; past ones are not kept",
       berlin,
       event("Plan", "DTSTART:20250317T100000\r\nRRULE:FREQ=WEEKLY\r\n") +
           event("Day", "DTSTART;VALUE=DATE:20250329\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"),
       {"2025-03-31 10:00–11:00 Plan", "2025-04-07 10:00–11:00 Plan", "2025-03-29 весь день — Day",
        "2025-03-30 весь день — Day", "2025-03-31 весь день — Day"}},
      {"a Berlin meeting under Moscow follows Berlin's change",
       moscow,
       event("B", "DTSTART;TZID=Europe/Berlin:20250328T100000\r\nRRULE:FREQ=DAILY;COUNT=4\r\n"),
       {"2025-03-28 12:00–13:00 B", "2025-03-29 12:00–13:00 B", "2025-03-30 11:00–12:00 B",
        "2025-03-31 11:00–12:00 B"}},
      {"INTERVAL=2 keeps every other week, only kept days count",
       moscow,
       event("I", "DTSTART:20250324T100000\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TU\r\n") +
           event("C", "DTSTART:20250324T100000\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TU;COUNT=3\r\n") +
           event("D", "DTSTART:20250326T130000\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\n"),
       {"2025-04-07 10:00–11:00 I", "2025-04-08 10:00–11:00 I", "2025-04-07 10:00–11:00 C", "2025-03-26 13:00–14:00 D",
        "2025-03-29 13:00–14:00 D", "2025-04-01 13:00–14:00 D", "2025-04-04 13:00–14:00 D",
        "2025-04-07 13:00–14:00 D"}},
      {"rules from long ago: the count and the weeks of an INTERVAL run on to now",
       moscow,
       event("W", "DTSTART:20050103T100000\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=1057\r\n") +
           event("T", "DTSTART:19900103T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=TU,TH;COUNT=3678\r\n") +
           event("D", "DTSTART:20010101T130000\r\nRRULE:FREQ=DAILY;INTERVAL=3;BYDAY=MO,FR;COUNT=844\r\n") +
           event("E", "DTSTART:19900101T130000\r\nRRULE:FREQ=DAILY;COUNT=12871\r\nEXDATE:20250327T130000\r\n") +
           event("Gone", "DTSTART:19900101T130000\r\nRRULE:FREQ=DAILY;COUNT=12868\r\n") +
           event("Far", "DTSTART:19000101T100000\r\nRRULE:FREQ=WEEKLY;INTERVAL=1000000;BYDAY=MO\r\n") +
           event("Wk", "DTSTART:20250324T100000\r\nRRULE:FREQ=WEEKLY;INTERVAL=1000000;BYDAY=MO,TH,FR\r\n") +
           event("Dy", "DTSTART:20250324T100000\r\nRRULE:FREQ=DAILY;INTERVAL=1000000;BYDAY=MO,TH,FR\r\n") +
           event("B", "DTSTART;TZID=Europe/Berlin:19900105T100000\r\nRRULE:FREQ=WEEKLY\r\n"),
       {"2025-03-31 10:00–11:00 W", "2025-03-27 10:00–11:00 T", "2025-04-01 10:00–11:00 T", "2025-04-04 13:00–14:00 D",
        "2025-03-26 13:00–14:00 E", "2025-03-28 13:00–14:00 E", "2025-03-27 10:00–11:00 Wk",
        "2025-03-28 10:00–11:00 Wk", "2025-03-28 12:00–13:00 B", "2025-04-04 11:00–12:00 B"}},
      {"a huge INTERVAL gives one occurrence",
       moscow,
       event("H", "DTSTART:20250327T100000\r\nRRULE:FREQ=WEEKLY;INTERVAL=9223372036854775807\r\n") +
           event("B", "DTSTART:20250327T100000\r\nRRULE:FREQ=WEEKLY;INTERVAL=9223372036854775807;BYDAY=TH,FR\r\n"),
       {"2025-03-27 10:00–11:00 H", "2025-03-27 10:00–11:00 B", "2025-03-28 10:00–11:00 B"}},
      {"UNTIL on an occurrence includes it; before the start gives nothing",
       moscow,
       event("U", "DTSTART:20250327T100000\r\nRRULE:FREQ=DAILY;UNTIL=20250329T100000\r\n") +
           event("E", "DTSTART:20250327T100000\r\nRRULE:FREQ=DAILY;UNTIL=20250301T000000Z\r\n"),
       {"2025-03-27 10:00–11:00 U", "2025-03-28 10:00–11:00 U", "2025-03-29 10:00–11:00 U"}},
      {"MONTHLY is the start alone, past or not",
       moscow,
       event("M", "DTSTART:20250101T100000\r\nRRULE:FREQ=MONTHLY\r\n") +
           event("Y", "DTSTART:20300101T100000\r\nRRULE:FREQ=YEARLY\r\n"),
       {"2025-01-01 10:00–11:00 M", "2030-01-01 10:00–11:00 Y"}},
      {"escapes, a VALARM summary, a discarded first event, stray lines",
       moscow,
       event("a\\, b\\; c\\\\d\\ne \\x\\\\n", "DTSTART:20250326T150000\r\nLOCATION:  \r\n") +
           "BEGIN:VEVENT\r\nSUMMARY:Event\r\nDTSTART:20250326T160000\r\nBEGIN:VALARM\r\nSUMMARY:Alarm\r\n"
           "END:VALARM\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nSUMMARY:Lost\r\nDTSTART:20250326T170000\r\nBEGIN:VEVENT\r\nSUMMARY:Kept\r\n"
           "DTSTART:20250326T180000\r\nEND:VEVENT\r\nSUMMARY:Stray\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nSUMMARY:Unclosed\r\nDTSTART:20250326T190000\r\n",
       {"2025-03-26 15:00–16:00 a, b; c\\d e \\x\\n", "2025-03-26 16:00–17:00 Alarm", "2025-03-26 18:00–19:00 Kept"}},
      {"a local time that does not exist or exists twice gives no start",
       berlin,
       event("Gap", "DTSTART:20250330T023000\r\n") + event("Twice", "DTSTART:20251026T023000\r\n") +
           event("Fine", "DTSTART:20251026T033000\r\n"),
       {"2025-10-26 03:30–04:30 Fine"}},
  };
  // BYDAY=XX sets no weekday, so the rule falls back to once a period. FREQ=daily is not "DAILY"
  // and gives the start alone. "Gone" has three fewer than E's COUNT, so its last day ended before
  // now. An INTERVAL of the int64 maximum saturates the period in `mul`, so the next period begins
  // past kMaxDays and the walk ends. In the escapes case, a VALARM SUMMARY overrides the event's,
  // a second BEGIN drops "Lost", "Stray" comes after END, "Unclosed" never ends, and a blank
  // LOCATION resets it.
  for (const auto& c : cases) {
    // One process zone serves this file's `local`, the reader's Local zone and `dated`, so all
    // three agree on wall times.
    EnvGuard tz("TZ", c.tz);
    // Every case measures from its own now, and rules stop 14 days after it.
    auto got = dated(parse(feed(c.ics), local(c.now)));
    EXPECT_EQ(got, c.want) << c.name << " (" << c.tz << ")";
  }
}

// Processor time of the calling thread: other work on the machine does not
// count against the reader.
double cpu_seconds() {
  // Thread processor time, not wall time, so waiting and other processes do not count.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Rules whose walk from a start far back once cost a day's zone look-ups per
// day since the start: anyone can put such events into the owner's calendar
// with an invitation. Their expansion must cost what the window holds.
TEST(CalendarFeed, RulesFromLongAgoCostWhatTheWindowHolds) {
  EnvGuard tz("TZ", "Europe/Moscow");
  const auto now = local("2025-03-26 12:00");
  // Each rule's candidates lie thousands of days apart and none falls in the window, so the
  // expansion must reach now without walking day by day from the start.
  const char* rules[] = {
      "FREQ=WEEKLY;INTERVAL=1000000;BYDAY=MO",
      "FREQ=DAILY;INTERVAL=1000000;BYDAY=MO",
      "FREQ=WEEKLY;INTERVAL=5000;BYDAY=MO,TU,WE,TH,FR,SA,SU",
      "FREQ=DAILY;INTERVAL=35000;BYDAY=MO,TU,WE,TH,FR,SA,SU",
  };
  // The year-1 start in a named zone sits near kFirst, the earliest instant the calendar can
  // place.
  const char* starts[] = {"DTSTART:19000101T100000", "DTSTART;TZID=Europe/Berlin:00010101T100000"};
  std::string body;
  for (const char* rule : rules)
    for (const char* start : starts)
      for (int i = 0; i < 100; ++i) body += event("x", fmt::format("{}\r\nRRULE:{}\r\n", start, rule));
  const std::string ics = feed(body);
  const double before = cpu_seconds();
  const auto events = parse(ics, now);
  const double spent = cpu_seconds() - before;
  // gtest streams `front()` only when the expectation fails, which is when `events` is not empty.
  EXPECT_TRUE(events.empty()) << dated(events).front();
  EXPECT_LT(spent, 1.0) << ics.size() << " bytes of feed";
}

// What the reader holds while it works stays about the size of the feed,
// whatever the feed is made of; an ordinary feed's events all fit.
TEST(CalendarFeed, TheReaderHoldsAboutTheFeedAgain) {
  // Skipped rather than failed when HeapPeak cannot count, since the bound below would then mean
  // nothing.
  if (!testsupport::HeapPeak::available()) GTEST_SKIP() << "counting the heap needs the sanitizer's allocator";
  EnvGuard tz("TZ", "Europe/Moscow");
  const auto now = local("2025-03-26 12:00");
  constexpr std::size_t mib = 1 << 20;
  // Appends whole copies of `piece` after the prefix until the text reaches `bytes`, so it may
  // overshoot by less than one piece.
  auto many = [](std::size_t bytes, const std::string& piece, std::string text = {}) {
    while (text.size() < bytes) text += piece;
    return text;
  };
  struct Hostile {
    const char* name;
    std::string ics;
  };
  // The line feeds hold no event. The folded line grows `folded` to about 4 MiB. The long summary
  // costs 2 MiB per occurrence, so the room of max(feed size, 8 MiB) holds only a few. The year-1
  // event has a huge duration, so nothing is skipped and every occurrence is still running until
  // room runs out. The daily events give 14 occurrences each. The EXDATE list zeroes room once its
  // capacity outgrows it.
  const Hostile feeds[] = {
      {"line feeds", std::string(4 * mib, '\n')},
      {"one folded line",
       many(4 * mib, "\r\n s", "BEGIN:VEVENT\r\nDTSTART:20250326T130000\r\nSUMMARY:") + "\r\nEND:VEVENT\r\n"},
      {"a long summary every day", event(std::string(2 * mib, 's'), "DTSTART:20250326T130000\r\nRRULE:FREQ=DAILY\r\n")},
      {"every day since year 1, each running until 9999",
       event("x", "DTSTART:00010101T000000Z\r\nDTEND:99991231T000000Z\r\nRRULE:FREQ=DAILY\r\n")},
      {"daily events", many(12 * mib, event("d", "DTSTART:20250326T130000\r\nRRULE:FREQ=DAILY\r\n"))},
      {"excluded days",
       event("x", many(8 * mib, "20250101,", "DTSTART:20250326T130000\r\nRRULE:FREQ=DAILY\r\nEXDATE:") + "\r\n")},
  };
  for (const auto& f : feeds) {
    std::size_t kept = 0, held = 0;
    {
      testsupport::HeapPeak heap;
      kept = parse(f.ics, now).size();
      held = heap.bytes();
    }
    // Allows twice the feed plus 10 MiB, against the room of max(feed size, 8 MiB) that parse
    // grants beside the text.
    EXPECT_LE(held, 2 * f.ics.size() + 10 * mib) << f.name << ": " << f.ics.size() << " bytes, " << kept << " kept";
  }

  // An ordinary feed far larger than any person's calendar loses nothing.
  std::string body;
  // Each daily event starting at 13:00, an hour after now, keeps today's and the next thirteen
  // before the 14-day horizon: 28,000 short occurrences that fit the 8 MiB floor.
  for (int i = 0; i < 2000; ++i)
    body += event(fmt::format("Встреча {}", i), "DTSTART:20250326T130000\r\nRRULE:FREQ=DAILY\r\n");
  EXPECT_EQ(parse(feed(body), now).size(), 2000u * 14);
}

TEST(CalendarFeed, TodayListsWhatStillMattersBeforeMidnight) {
  struct Day {
    const char* tz;
    const char* now;
    std::vector<std::string> want;
  };
  // Early has ended. Zero's end is clamped to its start at now, and `end > now` fails. Tomorrow
  // starts at the next local midnight, which is not before the day's end. The events set in autumn
  // and the Weekly rule begin after the spring now.
  const std::string ics = feed(
      event("Early", "DTSTART:20250326T090000\r\nDTEND:20250326T100000\r\n") +
      event("Running", "DTSTART:20250326T113000\r\nDTEND:20250326T123000\r\n") +
      event("Late", "DTSTART:20250326T233000\r\nDTEND:20250327T003000\r\n") +
      event("Whole", "DTSTART;VALUE=DATE:20250326\r\n") + event("Tomorrow", "DTSTART:20250327T000000\r\n") +
      event("Zero", "DTSTART:20250326T120000\r\nDTEND:20250326T110000\r\n") +
      event("Sunday", "DTSTART:20251026T100000\r\n") + event("Night", "DTSTART:20251026T230000\r\n") +
      event("Monday", "DTSTART:20251027T000000\r\n") +
      event("Weekly", "DTSTART:20251019T080000\r\nRRULE:FREQ=WEEKLY\r\n"));
  // The third now falls on Berlin's 25-hour autumn change day. Night starts before the next local
  // midnight and Monday at it. Weekly's occurrence of the week before has ended and is not kept.
  const Day days[] = {
      {"Europe/Moscow", "2025-03-26 12:00", {"11:30–12:30 Running", "23:30–00:30 Late", "весь день — Whole"}},
      {"Europe/Berlin", "2025-03-26 12:00", {"11:30–12:30 Running", "23:30–00:30 Late", "весь день — Whole"}},
      // 00:30 of the 25-hour day of the autumn change: the day ends at the
      // next midnight, not 24 hours on.
      {"Europe/Berlin", "2025-10-26 00:30", {"10:00–11:00 Sunday", "23:00–00:00 Night", "08:00–09:00 Weekly"}},
  };
  for (const auto& d : days) {
    EnvGuard tz("TZ", d.tz);
    const auto now = local(d.now);
    // parse and today share one now, so expansion and the day window agree.
    EXPECT_EQ(today(parse(ics, now), now), d.want) << d.tz << " " << d.now;
  }
}

TEST(CalendarFeed, FieldsAndEscapes) {
  EXPECT_EQ(field("FREQ=DAILY;interval=2;X", "INTERVAL"), "2");
  // The first matching part wins; `pieces` stops there.
  EXPECT_EQ(field("FREQ=DAILY;FREQ=WEEKLY", "freq"), "DAILY");
  // Values are not trimmed.
  EXPECT_EQ(field("FREQ= DAILY", "FREQ"), " DAILY");
  EXPECT_EQ(field("FREQ=DAILY", "COUNT"), std::nullopt);
  // Leading blanks are trimmed, "\N" becomes a space, and a trailing lone backslash is kept.
  EXPECT_EQ(unescape("  x\\Ny\\"), "x y\\");
  // Nine characters after trimming, so it is read as a date-time and fails the 15-character check.
  EXPECT_EQ(Stamp::parse("2025022 9"), std::nullopt);
  // The year is not a leap year, so days_in_month allows 28.
  EXPECT_EQ(Stamp::parse("20250229"), std::nullopt);
  // Hour 25 exceeds 23.
  EXPECT_EQ(Stamp::parse("20250301T250000Z"), std::nullopt);
  // Not 8 long, and without a 'Z' it fails the 15-character check.
  EXPECT_EQ(Stamp::parse(""), std::nullopt);
  // Surrounding blanks are trimmed; the trailing Z reads the time in UTC whatever TZ holds.
  auto utc = Stamp::parse(" 20250301T100000Z ");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->epoch, 1740823200);
  EXPECT_FALSE(utc->all_day);
}

// ---- the block of a job's facts ---------------------------------------------

struct CalendarFacts : ::testing::Test {
  testing::Machine machine;
  // Declared before `clock`, so TZ is set when clock's initializer calls `local`.
  EnvGuard tz{"TZ", "Europe/Moscow"};
  fakes::Feed feed;
  common::ManualClock clock{std::chrono::system_clock::from_time_t(local("2025-03-26 12:00"))};

  // Starts from the given facts, so a test sees what add_calendar appends to them.
  facts::Facts gather(facts::Facts facts = {}) {
    common::block_on(
        [&]() -> boost::asio::awaitable<void> { co_await facts::add_calendar(facts, machine.state, clock); }());
    return facts;
  }
};

TEST_F(CalendarFacts, TheBlockFollowsWhatIsThere) {
  feed.serve(chores_calendar_test::feed(event("Обед", "DTSTART:20250326T130000\r\nDTEND:20250326T140000\r\n") +
                                        event("Утро", "DTSTART:20250326T080000\r\n") +
                                        event("Созвон", "DTSTART;VALUE=DATE:20250326\r\n")));
  secrets::set(machine.state, "CALENDAR_ICS_URL", feed.link());
  testing::Port closed(false);
  // The settings name a proxy on a closed port; a request through it would fail, so a served
  // request shows the fetch went direct.
  std::ofstream(machine.state / "ambrel.json") << R"({"cloud_proxy": "http://)" << closed.addr() << R"("})";
  facts::Facts before{"\nНепрочитанных писем: 0\n", {}};
  auto got = gather(before);
  // Утро has no end, so it lasts an hour and has ended before now; Обед and the all-day Созвон
  // remain.
  EXPECT_EQ(got.text, "\nНепрочитанных писем: 0\nКалендарь на сегодня:\n— 13:00–14:00 Обед\n— весь день — Созвон\n");
  EXPECT_TRUE(got.unavailable.empty());
  // Direct and anonymous: the settings' proxy (here a closed port) is not
  // used and no user agent goes to the owner's calendar host.
  ASSERT_EQ(feed.requests().size(), 1u);
  EXPECT_EQ(feed.requests()[0].user_agent, "");

  feed.serve(chores_calendar_test::feed(""));
  // A feed with no events still gives the heading, with the empty marker line.
  EXPECT_EQ(gather().text, "Календарь на сегодня:\n— пусто\n");

  // Bytes that are not UTF-8 reach the agent as U+FFFD.
  feed.serve(chores_calendar_test::feed(event("Bad\xFF", "DTSTART:20250326T130000\r\n")));
  EXPECT_EQ(gather().text, "Календарь на сегодня:\n— 13:00–14:00 Bad\uFFFD\n");
}

// Reading the feed is the blocking pool's work: the one I/O thread spends far
// less on the block than reading the feed costs.
TEST_F(CalendarFacts, TheFeedIsReadOffTheIoThread) {
  // Single events are kept by parse even when past, so all 20000 come back; today then lists none
  // of them.
  std::string body;
  for (int i = 0; i < 20000; ++i)
    body += event(fmt::format("Прошло {}", i), "DTSTART:20250301T100000\r\nDTEND:20250301T110000\r\n");
  const std::string ics = chores_calendar_test::feed(body);
  feed.serve(ics);
  secrets::set(machine.state, "CALENDAR_ICS_URL", feed.link());
  double before = cpu_seconds();
  // parse alone, timed on this thread: the cost the I/O thread must not pay.
  EXPECT_EQ(parse(ics, local("2025-03-26 12:00")).size(), 20000u);
  const double reading = cpu_seconds() - before;

  facts::Facts facts;
  before = cpu_seconds();
  common::block_on(
      [&]() -> boost::asio::awaitable<void> { co_await facts::add_calendar(facts, machine.state, clock); }(), 1);
  const double io = cpu_seconds() - before;
  EXPECT_EQ(facts.text, "Календарь на сегодня:\n— пусто\n");
  // Parsing on this thread would cost about `reading`; staying under half shows the work ran
  // elsewhere.
  EXPECT_LT(io, reading / 2) << "reading took " << reading << " s";
}

TEST_F(CalendarFacts, FailuresGiveReasonsWithoutTheLink) {
  // No secret and a blank one give the same reason.
  EXPECT_EQ(gather().unavailable, std::vector<std::string>{"календарь не подключён (нет секретной ссылки iCal)"});
  secrets::set(machine.state, "CALENDAR_ICS_URL", " \t");
  EXPECT_EQ(gather().unavailable, std::vector<std::string>{"календарь не подключён (нет секретной ссылки iCal)"});

  const auto file = machine.dir / "feed.ics";
  std::ofstream(file) << chores_calendar_test::feed(event("Тайна", "DTSTART:20250326T130000\r\n"));
  testing::Port closed(false);
  const std::string links[] = {feed.missing(), "http://" + closed.addr() + "/private-77/x.ics",
                               "file://" + file.string(), "ftp://127.0.0.1/private-77/x.ics"};
  for (const auto& link : links) {
    secrets::set(machine.state, "CALENDAR_ICS_URL", link);
    auto got = gather();
    EXPECT_EQ(got.text, "") << link;
    ASSERT_EQ(got.unavailable.size(), 1u) << link;
    EXPECT_TRUE(got.unavailable[0].starts_with("календарь не открылся: ")) << got.unavailable[0];
    EXPECT_EQ(got.unavailable[0].find("private"), std::string::npos) << got.unavailable[0];
    EXPECT_EQ(got.unavailable[0].find("feed.ics"), std::string::npos) << got.unavailable[0];
    EXPECT_EQ(got.unavailable[0].find("Тайна"), std::string::npos) << got.unavailable[0];
  }
  secrets::set(machine.state, "CALENDAR_ICS_URL", feed.missing());
  // The reason keeps the status; fetch replaces the link by "…" wherever the error quotes it.
  EXPECT_EQ(gather().unavailable[0], "календарь не открылся: сервер ответил 404");

  // A feed without an end, announced or not, is given up at its limit.
  secrets::set(machine.state, "CALENDAR_ICS_URL", feed.link());
  // A huge announced length and none at all both end at kFeedLimit.
  for (std::size_t announced : {std::size_t{200} << 20, std::size_t{0}}) {
    feed.flood(announced);
    EXPECT_EQ(gather().unavailable, std::vector<std::string>{"календарь не открылся: ответ длиннее предела в 32 МиБ"})
        << announced;
  }
}

}  // namespace chores_calendar_test
}  // namespace dedivu_duze::calendar
