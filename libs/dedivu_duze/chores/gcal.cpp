#include "dedivu_duze/chores/gcal.hpp"

#include <set>

#include <fmt/format.h>

#include "common/local_time.hpp"
#include "common/unicode.hpp"
#include "common/url.hpp"

namespace dedivu_duze::gcal {

namespace json = common::json;

namespace {

// ---- reading the agent's answer ---------------------------------------------

std::int64_t read_time(const json::Value& v) { return json::as_i64(v); }

Change read_change(const json::Value& v) {
  if (!v.is_object()) json::invalid_type(v, "internally tagged enum Change");
  // Any key twice is refused, also one this reader does not know: the agent
  // meant one of the two values, and guessing which could move the wrong event.
  std::set<std::string_view> keys;
  for (const auto& m : v.members)
    if (!keys.insert(m.key).second) json::fail(fmt::format("duplicate field `{}`", m.key), m.key_end);
  const json::Value* action = v.find("action");
  if (!action) json::fail("missing field `action`", v.end);
  auto ignore = [](const json::Value&) {};
  switch (json::tag(*action, {"create", "move", "cancel"})) {
    case 0: {
      Create c;
      json::Record(v, "struct Create")
          .required("action", ignore)
          .required("title", [&](const json::Value& x) { c.title = json::as_string(x); })
          .required("start", [&](const json::Value& x) { c.start = read_time(x); })
          .required("end", [&](const json::Value& x) { c.end = read_time(x); })
          .optional("description",
                    [&](const json::Value& x) {
                      if (!x.is_null()) c.description = json::as_string(x);
                    })
          .finish();
      return Change{c};
    }
    case 1: {
      Move m;
      json::Record(v, "struct Move")
          .required("action", ignore)
          .required("id", [&](const json::Value& x) { m.id = json::as_string(x); })
          .required("start", [&](const json::Value& x) { m.start = read_time(x); })
          .required("end", [&](const json::Value& x) { m.end = read_time(x); })
          .finish();
      return Change{m};
    }
    default: {
      Cancel c;
      json::Record(v, "struct Cancel")
          .required("action", ignore)
          .required("id", [&](const json::Value& x) { c.id = json::as_string(x); })
          .finish();
      return Change{c};
    }
  }
}

// ---- time -------------------------------------------------------------------

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  return d <= kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD" at `s`; the date's day number.
std::optional<std::int64_t> read_date(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !valid_date(y, m, d))
    return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// An RFC 3339 date-time: date "T" time, optional fraction, "Z" or an offset.
std::optional<std::int64_t> read_rfc3339(std::string_view s) {
  auto day = read_date(s);
  if (!day || s.size() < 19 || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss) ||
      hh > 23 || mm > 59 || ss > 60)
    return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t from = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return *day * 86400 + hh * 3600 + mm * 60 + ss - offset;
}

// ---- requests ---------------------------------------------------------------

net::Response send(const Google& google, net::Request request) {
  try {
    net::Client client = google.client(google.timeout);
    return client.send(request);
  } catch (const net::Error& e) {
    throw Error(fmt::format("сеть: {}", e.what()));
  }
}

std::string event_url(const Google& google, const std::string& id) {
  return google.calendar + "/calendar/v3/calendars/primary/events/" + common::url::segment(id);
}

net::Headers json_headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

json::Json date_time(std::int64_t epoch) { return json::Json{{"dateTime", rfc3339(epoch)}}; }

}  // namespace

std::optional<std::vector<Change>> changes_from_answer(std::string_view answer) {
  auto first = answer.find('{');
  auto last = answer.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  try {
    json::Value doc = json::parse(answer.substr(first, last - first + 1));
    std::vector<Change> changes;
    json::Record(doc, "struct Wrapper")
        .required("changes", [&](const json::Value& x) { changes = json::as_list<Change>(x, read_change); })
        .finish();
    return changes;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

std::string Change::describe() const {
  if (auto* c = std::get_if<Create>(&what)) return fmt::format("создана «{}» на {}", c->title, when(c->start));
  if (auto* m = std::get_if<Move>(&what)) return fmt::format("перенесена {} на {}", m->id, when(m->start));
  return fmt::format("отменена {}", std::get<Cancel>(what).id);
}

std::string when(std::int64_t epoch) {
  auto local = common::local_time::reading(epoch);
  if (!local) return std::to_string(epoch);
  return fmt::format("{:02}.{:02} {:02}:{:02}", local->day, local->month, local->hour, local->minute);
}

std::string rfc3339(std::int64_t epoch) {
  auto local = common::local_time::reading(epoch);
  // RFC 3339 writes a year of four digits.
  if (!local || local->year < 0 || local->year > 9999) return {};
  long off = local->offset;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local->year, local->month, local->day,
                     local->hour, local->minute, local->second, sign, off / 3600, off % 3600 / 60);
}

std::int64_t stamp(const json::Json& value) {
  if (!value.is_object()) return 0;
  if (auto it = value.find("dateTime"); it != value.end() && it->is_string())
    if (auto t = read_rfc3339(it->get_ref<const std::string&>())) return *t;
  if (auto it = value.find("date"); it != value.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() == 10)
      if (auto day = read_date(s)) return *day * 86400;
  }
  return 0;
}

Entry entry(const json::Json& value) {
  Entry e;
  e.summary = "(без названия)";
  if (!value.is_object()) return e;
  if (auto it = value.find("id"); it != value.end() && it->is_string()) e.id = it->get<std::string>();
  if (auto it = value.find("summary"); it != value.end() && it->is_string()) e.summary = it->get<std::string>();
  if (auto it = value.find("start"); it != value.end()) e.start = stamp(*it);
  if (auto it = value.find("end"); it != value.end()) e.end = stamp(*it);
  return e;
}

std::string secret(const Google& google, std::string_view name) {
  secrets::Lookup found = secrets::lookup(google.state, name);
  switch (found.kind) {
    case secrets::Lookup::Kind::Failed: throw Error(fmt::format("хранилище ключей: {}", found.error));
    case secrets::Lookup::Kind::Absent: throw Error("вход в Google не выполнен");
    case secrets::Lookup::Kind::Found: break;
  }
  if (common::unicode::trim(found.value).empty()) throw Error("вход в Google не выполнен");
  return std::move(found.value);
}

std::string access_token(const Google& google) {
  std::string id = secret(google, "GOOGLE_CLIENT_ID");
  std::string key = secret(google, "GOOGLE_CLIENT_SECRET");
  std::string refresh = secret(google, "GOOGLE_REFRESH_TOKEN");
  std::string body = common::url::form(
      {{"client_id", id}, {"client_secret", key}, {"refresh_token", refresh}, {"grant_type", "refresh_token"}});
  net::Response r = send(
      google,
      net::Request{
          "POST", google.oauth + "/token", {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(body)});
  json::Json answer = json_or_error(r);
  if (answer.is_object())
    if (auto it = answer.find("access_token"); it != answer.end() && it->is_string()) return it->get<std::string>();
  throw Error("вход не завершён: Google не вернул рабочий токен");
}

json::Json json_or_error(const net::Response& response) {
  if (response.status >= 200 && response.status <= 299) {
    try {
      return json::parse(response.body).to_json();
    } catch (const json::Error& e) {
      throw Error(fmt::format("сеть: {}", e.what()));
    }
  }
  throw Error(fmt::format("Google ответил {}: {}", response.status, common::unicode::lossy(response.body)));
}

Entry create(const Google& google, const std::string& title, std::int64_t start, std::int64_t end,
             const std::optional<std::string>& description) {
  std::string token = access_token(google);
  json::Json body = {{"description", description ? json::Json(*description) : json::Json(nullptr)},
                     {"end", date_time(end)},
                     {"location", nullptr},
                     {"start", date_time(start)},
                     {"summary", title}};
  net::Response r = send(google, net::Request{"POST", google.calendar + "/calendar/v3/calendars/primary/events",
                                              json_headers(token), json::compact(body)});
  return entry(json_or_error(r));
}

Entry move_to(const Google& google, const std::string& id, std::int64_t start, std::int64_t end) {
  std::string token = access_token(google);
  json::Json body = {{"end", date_time(end)}, {"start", date_time(start)}};
  net::Response r = send(google,
                         net::Request{"PATCH", event_url(google, id), json_headers(token), json::compact(body)});
  return entry(json_or_error(r));
}

void cancel(const Google& google, const std::string& id) {
  std::string token = access_token(google);
  json::Json body = {{"status", "cancelled"}};
  net::Response r = send(google,
                         net::Request{"PATCH", event_url(google, id), json_headers(token), json::compact(body)});
  json_or_error(r);
}

std::optional<Entry> apply(const Google& google, const Change& change) {
  if (auto* c = std::get_if<Create>(&change.what)) return create(google, c->title, c->start, c->end, c->description);
  if (auto* m = std::get_if<Move>(&change.what)) return move_to(google, m->id, m->start, m->end);
  cancel(google, std::get<Cancel>(change.what).id);
  return std::nullopt;
}

}  // namespace dedivu_duze::gcal
