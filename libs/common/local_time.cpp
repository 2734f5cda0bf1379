#include "common/local_time.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

namespace common::local_time {

namespace {

using i64 = std::int64_t;
constexpr i64 kDay = 86'400;

i64 add(i64 a, i64 b) {
  i64 r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
  return r;
}
i64 sub(i64 a, i64 b) {
  i64 r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
  return r;
}
i64 floor_div(i64 a, i64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::optional<std::tm> local_tm(i64 epoch) {
  if (epoch < std::numeric_limits<std::time_t>::min() || epoch > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  // localtime_r reads TZ only once; tzset reads it again, so a zone set since
  // the last call is the one used.
  ::tzset();
  const auto t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

}  // namespace

std::optional<long> offset_at(std::int64_t epoch) {
  auto tm = local_tm(epoch);
  if (!tm) return std::nullopt;
  return tm->tm_gmtoff;
}

std::optional<Reading> reading(std::int64_t epoch) {
  auto tm = local_tm(epoch);
  if (!tm) return std::nullopt;
  return Reading{.year = static_cast<i64>(tm->tm_year) + 1900,
                 .month = static_cast<unsigned>(tm->tm_mon + 1),
                 .day = static_cast<unsigned>(tm->tm_mday),
                 .hour = static_cast<unsigned>(tm->tm_hour),
                 .minute = static_cast<unsigned>(tm->tm_min),
                 .second = static_cast<unsigned>(tm->tm_sec),
                 .offset = tm->tm_gmtoff};
}

std::optional<std::int64_t> instant(std::int64_t wall, Rule rule, const OffsetAt& zone) {
  // Every instant whose wall clock can read `wall` lies within a day of it,
  // so the offsets in force a day either side and at it are those it may be
  // read with; each offset that reads back to `wall` gives one instance.
  const auto before = zone(sub(wall, kDay));
  const auto at = zone(wall);
  const auto after = zone(add(wall, kDay));
  std::array<long, 3> offsets{};
  std::size_t n = 0;
  for (const auto& o : {before, at, after})
    if (o && std::find(offsets.begin(), offsets.begin() + n, *o) == offsets.begin() + n) offsets[n++] = *o;
  std::optional<i64> first;
  int found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const i64 candidate = sub(wall, offsets[i]);
    if (zone(candidate) != offsets[i]) continue;
    ++found;
    if (!first || candidate < *first) first = candidate;
  }
  if (found == 1) return first;
  if (found > 1) return rule.twice == Twice::earlier ? first : std::nullopt;

  switch (rule.skipped) {
    case Skipped::none: return std::nullopt;
    case Skipped::shifted:
      if (!before) return std::nullopt;
      return sub(wall, *before);
    case Skipped::change: break;
  }
  if (n == 0) return std::nullopt;
  // Read with the largest offset the time is before the change, with the
  // smallest after it; across a jump forward the wall clock only moves on,
  // so a bisection finds the first instant whose wall clock is past `wall`.
  const auto [least, most] = std::minmax_element(offsets.begin(), offsets.begin() + n);
  auto past = [&](i64 t) {
    const auto off = zone(t);
    return off && add(t, *off) >= wall;
  };
  i64 lo = sub(wall, *most), hi = sub(wall, *least);
  if (!past(hi)) return std::nullopt;
  while (lo < hi) {
    const i64 mid = lo + (hi - lo) / 2;
    if (past(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

std::optional<std::int64_t> instant(std::int64_t wall, Rule rule) {
  return instant(wall, rule, [](std::int64_t epoch) { return offset_at(epoch); });
}

std::int64_t wall(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
  // Days since 1970-01-01 of a proleptic Gregorian date (the year counted
  // from March, so the leap day ends it).
  const i64 y = year - (month <= 2);
  const i64 era = floor_div(y, 400);
  const i64 yoe = y - era * 400;
  const i64 doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const i64 days = era * 146097 + doe - 719468;
  return days * kDay + hour * 3600 + minute * 60 + second;
}

}  // namespace common::local_time
