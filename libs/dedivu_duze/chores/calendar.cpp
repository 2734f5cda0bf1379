#include "dedivu_duze/chores/calendar.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/local_time.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "platform/zones.hpp"

namespace dedivu_duze::calendar {

namespace {

using i64 = std::int64_t;
constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kDay = 86'400;
constexpr i64 kHorizon = 1'209'600;  // 14 days
// The least room a feed's events get, whatever its size: far more than the
// recurrences of any calendar a person keeps.
constexpr std::size_t kMinRoom = std::size_t{8} << 20;
// A folded line's buffer larger than this is let go once the line is read.
constexpr std::size_t kKeptBuffer = std::size_t{64} << 10;
// Further than any feed reaches (about 11,000 years): a walk that gets here
// has passed every horizon, and date arithmetic stays far from overflow.
constexpr i64 kMaxDays = 4'000'000;
// 0001-01-01 and 9999-12-31 23:59:59 UTC: what the calendar can place.
constexpr i64 kFirst = -62'135'596'800;
constexpr i64 kLast = 253'402'300'799;

i64 add(i64 a, i64 b) {
  i64 r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
i64 sub(i64 a, i64 b) {
  i64 r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}
i64 mul(i64 a, i64 b) {
  i64 r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) == (b < 0) ? kMax : kMin;
  return r;
}
i64 floor_div(i64 a, i64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 0 = Monday … 6 = Sunday; 1970-01-01 was a Thursday.
int weekday(i64 days) { return static_cast<int>(((days % 7) + 7 + 3) % 7); }

unsigned days_in_month(i64 y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The machine's wall clock at an instant the calendar can place.
std::optional<common::local_time::Reading> local(i64 epoch) {
  if (epoch < kFirst || epoch > kLast) return std::nullopt;
  return common::local_time::reading(epoch);
}

// Fixed-width decimal digits.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// Calls `each` with every piece of `s` between the separators, in order;
// stops early when `each` returns false. No list of the pieces is made: a
// feed may hold millions of them.
template <class F>
void pieces(std::string_view s, char by, F each) {
  for (;;) {
    const auto at = s.find(by);
    if (!each(s.substr(0, at)) || at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// An optional sign, then decimal digits only; none on overflow.
std::optional<i64> signed_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  i64 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, negative ? -(c - '0') : (c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// The weekdays of a BYDAY value (bit 0 = Monday); ordinals are dropped.
unsigned weekdays(std::string_view byday) {
  static constexpr std::array<std::string_view, 7> kNames{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  unsigned set = 0;
  pieces(byday, ',', [&](std::string_view piece) {
    piece = common::unicode::trim(piece);
    while (!piece.empty() && ((piece[0] >= '0' && piece[0] <= '9') || piece[0] == '+' || piece[0] == '-'))
      piece.remove_prefix(1);
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (piece == kNames[i]) set |= 1u << i;
    return true;
  });
  return set;
}

}  // namespace

// ---- zones ------------------------------------------------------------------

Zone Zone::from_tzid(std::string_view tzid) {
  if (tzid.size() >= 2 && tzid.front() == '"' && tzid.back() == '"') tzid = tzid.substr(1, tzid.size() - 2);
  if (const auto* z = platform::zones::find(tzid)) return Zone{Kind::Named, z};
  return Zone{};
}

std::optional<long> Zone::offset_at(i64 epoch) const {
  switch (kind) {
    case Kind::Utc:
      if (epoch < kFirst || epoch > kLast) return std::nullopt;
      return 0;
    case Kind::Named: return platform::zones::offset_at(*named, epoch);
    case Kind::Local: break;
  }
  auto reading = local(epoch);
  if (!reading) return std::nullopt;
  return reading->offset;
}

std::optional<i64> Zone::instant(i64 wall, bool strict) const {
  namespace local_time = common::local_time;
  if (kind == Kind::Utc) return offset_at(wall) ? std::optional<i64>(wall) : std::nullopt;
  const local_time::Rule rule = strict ? local_time::Rule{}
                                       : local_time::Rule{local_time::Skipped::shifted, local_time::Twice::earlier};
  return local_time::instant(wall, rule, [this](i64 epoch) { return offset_at(epoch); });
}

// ---- values -----------------------------------------------------------------

std::optional<Stamp> Stamp::parse(std::string_view value, const Zone& zone) {
  value = common::unicode::trim(value);
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  auto date_ok = [&](std::string_view v) {
    return digits(v, 0, 4, y) && digits(v, 4, 2, mo) && digits(v, 6, 2, d) && mo >= 1 && mo <= 12 && d >= 1 &&
           d <= days_in_month(y, mo);
  };
  if (value.size() == 8) {
    if (!date_ok(value)) return std::nullopt;
    auto at = zone.instant(common::local_time::wall(y, mo, d), true);
    if (!at) return std::nullopt;
    return Stamp{*at, true, zone};
  }
  const bool utc = !value.empty() && value.back() == 'Z';
  while (!value.empty() && value.back() == 'Z') value.remove_suffix(1);
  if (value.size() != 15 || value[8] != 'T' || !date_ok(value) || !digits(value, 9, 2, h) ||
      !digits(value, 11, 2, mi) || !digits(value, 13, 2, s) || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  const i64 wall = common::local_time::wall(y, mo, d, h, mi, s);
  const Zone in = utc ? Zone::utc() : zone;
  auto at = in.instant(wall, true);
  if (!at) return std::nullopt;
  return Stamp{*at, false, in};
}

std::optional<std::string> field(std::string_view rule, std::string_view key) {
  std::optional<std::string> found;
  pieces(rule, ';', [&](std::string_view part) {
    auto eq = part.find('=');
    if (eq == std::string_view::npos || !ascii_iequal(part.substr(0, eq), key)) return true;
    found.emplace(part.substr(eq + 1));
    return false;
  });
  return found;
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[i + 1];
    if (next == 'n' || next == 'N') out += ' ';
    else if (next == ',' || next == ';' || next == '\\') out += next;
    else {
      out += '\\';
      continue;  // the next character is read on its own
    }
    ++i;
  }
  // Trimmed in place: a summary may be as long as the feed.
  const std::string_view kept = common::unicode::trim(out);
  if (kept.empty()) return {};
  const std::size_t lead = static_cast<std::size_t>(kept.data() - out.data());
  out.resize(lead + kept.size());
  out.erase(0, lead);
  return out;
}

// ---- events -----------------------------------------------------------------

void Raw::take(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view value = line.substr(colon + 1);
  const std::string_view head = line.substr(0, colon);
  const std::string_view name = head.substr(0, head.find(';'));
  Zone zone;
  if (name.size() < head.size())
    pieces(head.substr(name.size() + 1), ';', [&](std::string_view param) {
      if (param.size() > 5 && ascii_iequal(param.substr(0, 5), "TZID=")) zone = Zone::from_tzid(param.substr(5));
      return true;
    });

  if (name == "DTSTART") {
    start = Stamp::parse(value, zone);
  } else if (name == "DTEND") {
    end = Stamp::parse(value, zone);
  } else if (name == "SUMMARY") {
    summary = unescape(value);
  } else if (name == "LOCATION") {
    auto text = unescape(value);
    if (text.empty()) location.reset();
    else location = std::move(text);
  } else if (name == "RRULE") {
    rule = std::string(value);
  } else if (name == "EXDATE") {
    pieces(value, ',', [&](std::string_view piece) {
      if (auto s = Stamp::parse(piece, zone)) excluded.push_back(s->epoch);
      return true;
    });
  }
}

void Raw::expand(i64 now, std::vector<Event>& out, std::size_t& room) {
  if (!start) return;
  const Stamp& first = *start;
  const i64 duration = end ? std::max<i64>(0, sub(end->epoch, first.epoch)) : (first.all_day ? kDay : 3600);
  // An occurrence holds copies of the texts and, with the spare places of a
  // growing list, up to two places in it.
  const std::size_t cost = 2 * sizeof(Event) + summary.size() + (location ? location->size() : 0);
  // False, with no room left, once the occurrence does not fit.
  auto keep = [&](i64 t) {
    if (cost > room) {
      room = 0;
      return false;
    }
    room -= cost;
    out.push_back(Event{summary, location, t, add(t, duration), first.all_day});
    return true;
  };

  const std::optional<std::string> freq = rule ? field(*rule, "FREQ") : std::nullopt;
  const bool daily = freq == "DAILY";
  if (!daily && freq != "WEEKLY") {
    keep(first.epoch);
    return;
  }
  i64 interval = 1;
  if (auto v = field(*rule, "INTERVAL"))
    if (auto n = signed_number(*v); n && *n > 1) interval = *n;
  i64 horizon = add(now, kHorizon);
  if (auto v = field(*rule, "UNTIL"))
    if (auto until = Stamp::parse(*v, first.zone)) horizon = std::min(horizon, until->epoch);
  if (first.epoch > horizon) return;
  std::optional<std::uint64_t> count;
  if (auto v = field(*rule, "COUNT")) count = unsigned_number(*v);
  if (count == 0u) return;
  const auto byday_text = field(*rule, "BYDAY");
  const unsigned days_set = byday_text ? weekdays(*byday_text) : 0;
  const bool byday = days_set != 0;

  // The walk counts days from the start's date on its zone's wall clock, so
  // every occurrence keeps the start's wall-clock time.
  const auto offset = first.zone.offset_at(first.epoch);
  if (!offset) return;
  const i64 wall0 = first.epoch + *offset;
  const i64 day0 = floor_div(wall0, kDay);
  const i64 time_of_day = wall0 - day0 * kDay;
  const int weekday0 = weekday(day0);
  // The candidates repeat with a period of `period` days and fall on the
  // same days of every period (k counts days from the start's date):
  // - without BYDAY one a period, the period being the rule's step;
  // - weekly with BYDAY the listed weekdays of every interval-th week, weeks
  //   from Monday counted from the start's, so the periods begin on Mondays;
  // - daily with BYDAY every interval-th day whose weekday is listed: their
  //   weekdays repeat every seven of them.
  // Only candidates are placed in the zone, and the walk begins with the
  // period that may hold the first occurrence still running at `now`, so its
  // cost is that of the occurrences kept, not of the distance from the start.
  const i64 period = mul(byday || !daily ? 7 : 1, interval);
  i64 base = 0;  // where period 0 begins
  std::array<i64, 7> days{};
  std::size_t n = 0;
  if (!byday) {
    days[n++] = 0;
  } else if (!daily) {
    base = -weekday0;
    for (int d = 0; d < 7; ++d)
      if (days_set & (1u << d)) days[n++] = d;
  } else {
    for (i64 j = 0; j < 7; ++j) {
      const i64 k = mul(j, interval);
      if (k <= kMaxDays && (days_set & (1u << weekday(day0 + k)))) days[n++] = k;
    }
  }
  if (n == 0) return;
  std::size_t in_first = 0;  // period 0's candidates on or after the start
  for (std::size_t i = 0; i < n; ++i) in_first += add(base, days[i]) >= 0;

  // Occurrences that ended before now are never listed: whole periods of
  // them are skipped with their count. Offsets differ by less than a day and
  // a half within a zone, so three days back from now is safely before any
  // occurrence that might still be running.
  const i64 behind = floor_div(sub(sub(now, duration), first.epoch), kDay) - 3;
  const i64 skipped = behind > base ? floor_div(sub(behind, base), period) : 0;
  std::uint64_t counted = 0;
  if (skipped > 0) {
    counted = in_first + static_cast<std::uint64_t>(skipped - 1) * n;
    if (count && counted >= *count) return;
  }

  // Looked up for every candidate, and a feed may list many.
  std::sort(excluded.begin(), excluded.end());
  for (i64 p = skipped;; ++p) {
    const i64 from = add(base, mul(p, period));
    if (from > kMaxDays) return;
    for (std::size_t i = 0; i < n; ++i) {
      const i64 k = add(from, days[i]);
      if (k < 0) continue;
      if (k > kMaxDays) return;
      const auto t = k == 0 ? std::optional<i64>(first.epoch)
                            : first.zone.instant((day0 + k) * kDay + time_of_day, false);
      if (!t || *t > horizon) return;
      ++counted;
      if (!std::binary_search(excluded.begin(), excluded.end(), *t) && add(*t, duration) > now && !keep(*t)) return;
      if (count && counted >= *count) return;
    }
  }
}

std::vector<Event> parse(std::string_view text, i64 now) {
  std::vector<Event> events;
  // What the reader may hold beside the text: as much again, but never so
  // little that an ordinary feed's recurrences would not fit. A feed that
  // would need more (an event repeated daily for ten thousand years, each
  // occurrence still running) is read up to there.
  std::size_t room = std::max(text.size(), kMinRoom);
  std::optional<Raw> open;
  auto take = [&](std::string_view line) {
    if (line == "BEGIN:VEVENT") {
      open.emplace();
    } else if (line == "END:VEVENT") {
      if (open) open->expand(now, events, room);
      open.reset();
    } else if (open) {
      open->take(line);
      if (open->excluded.capacity() * sizeof(i64) > room) room = 0;
    }
    return room > 0;
  };

  // Logical lines are taken one at a time as they are unfolded: a line of one
  // piece is read in place, only a folded one is put together.
  std::string folded;
  std::string_view line;
  bool have = false;
  pieces(text, '\n', [&](std::string_view piece) {
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
      if (!have) return true;
      if (line.data() != folded.data()) folded.assign(line);
      folded += piece.substr(1);
      line = folded;
      return true;
    }
    if (have && !take(line)) return false;
    if (folded.capacity() > kKeptBuffer) std::string().swap(folded);
    line = piece;
    have = true;
    return true;
  });
  if (have && room > 0) take(line);
  return events;
}

std::vector<std::string> today(const std::vector<Event>& events, i64 now) {
  i64 day_end = add(now, kDay);
  if (auto today = local(now)) {
    // The next local midnight by the calendar: a day of a clock change is 23
    // or 25 hours long.
    const i64 tomorrow = common::local_time::wall(today->year, today->month, today->day) + kDay;
    if (auto midnight = Zone{}.instant(tomorrow, false)) day_end = *midnight;
  }
  std::vector<std::string> lines;
  for (const auto& e : events)
    if (e.end > now && e.start < day_end) lines.push_back(e.line());
  return lines;
}

std::string Event::line() const {
  if (all_day) return "весь день — " + summary;
  auto from = local(start);
  auto to = local(end);
  if (!from || !to) return summary;
  return fmt::format("{:02}:{:02}–{:02}:{:02} {}", from->hour, from->minute, to->hour, to->minute, summary);
}

// ---- download ---------------------------------------------------------------

boost::asio::awaitable<std::string> fetch(std::string link, FetchOptions options) {
  // libcurl would also open file:// and other schemes; a feed is a web address.
  if (!net::origin(link)) throw FetchError("ссылка не на http или https");
  struct Got {
    std::string body;
    std::string error;
  };
  auto got = co_await common::blocking([&]() -> Got {
    try {
      auto client = net::direct_client(options.timeout, options.ca_file);
      client.set_limit(kFeedLimit);
      auto response = client.get(link);
      if (response.status < 200 || response.status > 299)
        return {{}, fmt::format("сервер ответил {}", response.status)};
      // Text for the agent: bytes that are not UTF-8 become U+FFFD.
      if (!common::unicode::valid(response.body)) return {common::unicode::lossy(response.body), {}};
      return {std::move(response.body), {}};
    } catch (const net::Error& e) {
      return {{}, std::string(e.reason())};
    } catch (const std::exception& e) {
      return {{}, e.what()};
    }
  });
  if (got.error.empty()) co_return std::move(got.body);
  // The reason carries no request line; the link's text is cut out of
  // whatever else might quote it.
  for (auto at = got.error.find(link); !link.empty() && at != std::string::npos; at = got.error.find(link))
    got.error.replace(at, link.size(), "…");
  throw FetchError(got.error);
}

}  // namespace dedivu_duze::calendar
