// Local time: between instants (seconds since the epoch) and the wall clock of
// a time zone. The zone is the process's own (TZ when set, else the system's,
// else UTC; TZ is read again at every call, so a change is seen at the next
// one) or any zone given by its offsets (a named zone of the time-zone
// database).
//
// A wall-clock time is given as seconds from 1970-01-01T00:00 of that wall
// clock (`wall`). A clock change makes some wall-clock times happen twice
// (the clock is set back over them) and skips others (it is set forward over
// them); `Rule` says what `instant` gives for each, and by default it gives
// nothing for either.
//
// Thread-safe: the C library serialises its reading of the zone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace common::local_time {

// A wall-clock reading: a proleptic Gregorian date, a time of day and the
// zone's offset at that instant.
struct Reading {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  long offset = 0;  // seconds east of UTC
  bool operator==(const Reading&) const = default;
};

// A zone given by its offset from UTC in seconds at each instant; none where
// it cannot place the instant.
using OffsetAt = std::function<std::optional<long>(std::int64_t epoch)>;

// A wall-clock time that is skipped: nothing; the wall-clock time read with
// the offset in force before the change (02:30 on a spring change where the
// clock moves from 02:00 to 03:00 is 03:30); or the instant of the change
// (03:00 there: the first instant whose wall clock reads later).
enum class Skipped { none, shifted, change };
// A wall-clock time that happens twice: nothing, or its earlier instance.
enum class Twice { none, earlier };
struct Rule {
  Skipped skipped = Skipped::none;
  Twice twice = Twice::none;
};

// The process's zone at an instant; none when the C library cannot place it
// (a year beyond its range).
std::optional<long> offset_at(std::int64_t epoch);
std::optional<Reading> reading(std::int64_t epoch);

// The instant at which the zone's wall clock reads `wall`, under `rule`;
// none when it never does (or the zone cannot place it). Offsets that are in
// force for less than a day between two changes are not looked for.
std::optional<std::int64_t> instant(std::int64_t wall, Rule rule, const OffsetAt& zone);
// The same in the process's zone.
std::optional<std::int64_t> instant(std::int64_t wall, Rule rule = {});

// `wall` of a date and time of day (month 1 to 12, day 1 to 31).
std::int64_t wall(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                  unsigned second = 0);

}  // namespace common::local_time
