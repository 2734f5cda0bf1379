// The owner's calendar as an iCalendar feed: the download, a reader for the
// subset the assistant honours, the expansion of recurring events and the
// lines of today's events.
//
// The subset: lines unfolded; VEVENT blocks (a second BEGIN:VEVENT discards
// the open one; properties of nested components such as VALARM count as the
// event's own); DTSTART, DTEND, SUMMARY, LOCATION, RRULE and EXDATE. Times are
// "YYYYMMDD" (all day, local midnight), "YYYYMMDDTHHMMSS" (wall-clock time of
// the TZID when the time-zone database names it, else of the machine's zone)
// or the same with a trailing "Z" (UTC). A wall-clock time that does not exist
// or exists twice in its zone gives no time.
//
// Rules: FREQ DAILY or WEEKLY (any other gives the start alone), INTERVAL,
// UNTIL, COUNT and BYDAY (ordinals read as plain weekdays). Occurrences keep
// the wall-clock time of the start in its zone across daylight-saving
// changes; with BYDAY the listed weekdays of every INTERVAL-th week, counted
// from the start's week, are kept and only they count toward COUNT; an
// occurrence whose start is an EXDATE is not listed but still counts. Rules
// stop 14 days after now. Occurrences that ended by now are not kept: they
// can never be listed, and an old daily event would otherwise leave years of
// them in memory.
//
// "Now" is always a parameter. Everything here but `fetch` is pure and
// thread-safe; "local" is the process's zone (TZ, else the system's).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::zones {
struct Named;
}

namespace dedivu_duze::calendar {

// The zone a wall-clock time is read in.
struct Zone {
  enum class Kind { Local, Utc, Named };
  Kind kind = Kind::Local;
  const platform::zones::Named* named = nullptr;

  // A TZID parameter's zone: the database's zone of that name (quotes
  // around it allowed), else the machine's.
  static Zone from_tzid(std::string_view tzid);
  static Zone utc() { return Zone{Kind::Utc}; }

  // Seconds east of UTC at the instant; none when it cannot be placed.
  std::optional<long> offset_at(std::int64_t epoch) const;
  // The instant of a wall-clock time given as seconds from 1970-01-01T00:00
  // of the wall clock. Strict: none when that time does not exist or exists
  // twice. Lenient: a skipped time moves on by the jump (02:30 on a spring
  // change reads as 03:30), a repeated one is its first instance.
  std::optional<std::int64_t> instant(std::int64_t wall, bool strict) const;

  bool operator==(const Zone&) const = default;
};

struct Stamp {
  std::int64_t epoch = 0;
  bool all_day = false;
  Zone zone;  // where it was read; recurrences step in its wall clock

  // Trimmed "YYYYMMDD", "YYYYMMDDTHHMMSS" in `zone`, or that with trailing
  // "Z"s in UTC.
  static std::optional<Stamp> parse(std::string_view value, const Zone& zone = {});
};

struct Event {
  std::string summary;
  std::optional<std::string> location;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;

  // "весь день — {summary}", or "HH:MM–HH:MM {summary}" in local time (the
  // end on its own even on another day); the summary alone when a time
  // cannot be placed in the calendar.
  std::string line() const;
  bool operator==(const Event&) const = default;
};

// One VEVENT while it is read.
struct Raw {
  std::string summary;
  std::optional<std::string> location;
  std::optional<Stamp> start;
  std::optional<Stamp> end;
  std::optional<std::string> rule;
  std::vector<std::int64_t> excluded;

  // Applies one property line.
  void take(std::string_view line);
  // Appends the occurrences that have not ended by `now`, in start order,
  // while their memory fits `room` bytes, which it lessens by theirs; with no
  // room left for the next occurrence it sets `room` to 0 and stops. Sorts
  // `excluded`.
  void expand(std::int64_t now, std::vector<Event>& out, std::size_t& room);
};

// The events of a feed in feed order; what cannot be read is skipped. What
// it holds beside the text stays about the text's size (at least 8 MiB): the
// occurrences of a feed that would need more are kept up to there.
std::vector<Event> parse(std::string_view text, std::int64_t now);

// The lines of the events still running or to come before the next local
// midnight, in input order.
std::vector<std::string> today(const std::vector<Event>& events, std::int64_t now);

// One part of an RRULE value: the text after "=" of the first part whose key
// matches (ASCII letters in any case).
std::optional<std::string> field(std::string_view rule, std::string_view key);

// iCalendar text escapes decoded ("\n" reads as a space), then trimmed.
std::string unescape(std::string_view value);

// A download that failed; the text never holds the address.
class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most bytes a feed may have: far above any person's calendar.
inline constexpr std::uint64_t kFeedLimit = std::uint64_t{32} << 20;

struct FetchOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  std::optional<std::string> ca_file;  // trusted for HTTPS instead of the system's authorities
};

// GET of an http or https address on a blocking thread, direct and without a
// user agent; the body of a 2xx answer, at most `kFeedLimit` bytes within the
// time-out. Throws FetchError.
boost::asio::awaitable<std::string> fetch(std::string link, FetchOptions options = {});

}  // namespace dedivu_duze::calendar
