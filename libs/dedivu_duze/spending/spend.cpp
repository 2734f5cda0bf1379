#include "dedivu_duze/spending/spend.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "common/files.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/settings/config.hpp"

namespace dedivu_duze::spend {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kSources = {"chat",   "jobs",    "meetings", "video",
                                                      "images", "footage", "text",     "panels"};
constexpr std::array<std::string_view, 3> kStates = {"unknown", "confirmed", "refused"};

// Appends the whole buffer with one O_APPEND write (looping only on a short
// write, which a regular file gives on a full disk at most). Under the
// ledger's own lock (an advisory lock on the file, which readers do not take)
// the last byte is looked at first: a line left unfinished by a crash or a
// full disk is ended, so the new line is not glued onto it and lost with it.
bool append(const fs::path& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string buffer;
  std::string_view bytes = line;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    buffer.reserve(line.size() + 1);
    buffer.append(1, '\n').append(line);
    bytes = buffer;
  }
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

// A line with bytes that are not UTF-8 is reported once per process, not on
// every re-read (the daemon reads the ledger every few seconds).
void notice_bad_bytes(const fs::path& file, std::size_t line_no) {
  static std::mutex m;
  static std::set<std::pair<std::string, std::size_t>> told;
  {
    std::lock_guard g(m);
    if (!told.emplace(file.string(), line_no).second) return;
  }
  common::out::err("журнал трат {}: строка {} не в UTF-8 — пропускаю её", file.string(), line_no);
}

std::vector<Total> totals(const std::vector<Entry>& entries, bool by_source) {
  std::vector<Total> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& e : entries) {
    std::string key = by_source ? std::string(tag(e.source)) : e.provider;
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (fresh) out.push_back(Total{std::move(key), 0, 0});
    auto& t = out[it->second];
    t.usd += e.usd;
    ++t.times;
  }
  std::stable_sort(out.begin(), out.end(), [](const Total& a, const Total& b) { return a.usd > b.usd; });
  return out;
}

std::int64_t seconds(common::Clock::Wall t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace

std::string_view tag(Source s) { return kSources[static_cast<std::size_t>(s)]; }
std::string_view tag(State s) { return kStates[static_cast<std::size_t>(s)]; }

std::string to_line(const Entry& e) {
  json::OrderedJson j;
  j["at"] = e.at;
  j["source"] = tag(e.source);
  j["provider"] = e.provider;
  j["model"] = e.model;
  if (std::isfinite(e.usd)) j["usd"] = e.usd;
  else j["usd"] = nullptr;
  j["note"] = e.note;
  j["state"] = tag(e.state);
  if (e.request) j["request"] = *e.request;
  else j["request"] = nullptr;
  return json::compact(j);
}

std::optional<Entry> from_line(std::string_view line) {
  try {
    auto v = json::parse(line);
    Entry e;
    json::Record(v, "struct Entry")
        .required("at", [&](const json::Value& x) { e.at = json::as_i64(x); })
        .required("source",
                  [&](const json::Value& x) {
                    e.source = static_cast<Source>(json::tag(x, {"chat", "jobs", "meetings", "video", "images",
                                                                  "footage", "text", "panels"}));
                  })
        .required("provider", [&](const json::Value& x) { e.provider = json::as_string(x); })
        .required("model", [&](const json::Value& x) { e.model = json::as_string(x); })
        .required("usd", [&](const json::Value& x) { e.usd = json::as_f64(x); })
        .optional("note", [&](const json::Value& x) { e.note = json::as_string(x); })
        .optional("state",
                  [&](const json::Value& x) {
                    e.state = static_cast<State>(json::tag(x, {"unknown", "confirmed", "refused"}));
                  })
        .optional("request",
                  [&](const json::Value& x) {
                    if (x.is_null()) e.request.reset();
                    else e.request = json::as_string(x);
                  })
        .finish();
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json::OrderedJson to_json(const Total& t) {
  json::OrderedJson j;
  j["name"] = t.name;
  j["usd"] = t.usd;
  j["times"] = t.times;
  return j;
}

json::OrderedJson to_json(const std::vector<Total>& totals) {
  auto j = json::OrderedJson::array();
  for (const auto& t : totals) j.push_back(to_json(t));
  return j;
}

fs::path path() { return config::state_dir() / "расходы.jsonl"; }

void note(const Entry& e) {
  try {
    std::string line = to_line(e);
    line += '\n';
    auto file = path();
    try {
      common::files::ensure_dir(file.parent_path());
    } catch (const std::exception&) {
      // The open below reports what matters; a ledger write never fails its caller.
    }
    append(file, line);
  } catch (const std::exception&) {
  }
}

void spent(Source source, std::string_view provider, std::string_view model, std::string_view note_text, double usd) {
  note(Entry{now(), source, std::string(provider), std::string(model), usd, std::string(note_text), State::Confirmed,
             std::nullopt});
}

void posted(Source source, std::string_view provider, std::string_view model, std::string_view request,
            std::string_view note_text, double usd) {
  списать(usd);
  note(Entry{now(), source, std::string(provider), std::string(model), usd, std::string(note_text), State::Unknown,
             std::string(request)});
}

void resolved(Source source, std::string_view provider, std::string_view model, std::string_view request,
              std::string_view note_text) {
  note(Entry{now(), source, std::string(provider), std::string(model), 0, std::string(note_text), State::Confirmed,
             std::string(request)});
}

void each(std::int64_t t, const std::function<void(Entry&&)>& fn) {
  auto file = path();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string block(1 << 20, '\0');
  std::string carry;  // the start of a line that the block cut
  std::size_t line_no = 0;
  bool first = true;
  auto one = [&](std::string_view line) {
    ++line_no;
    if (first) {
      line = common::files::skip_bom(line);
      first = false;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return;
    if (!common::unicode::valid(line)) {
      notice_bad_bytes(file, line_no);
      return;
    }
    auto e = from_line(line);
    if (e && e->at >= t) fn(std::move(*e));
  };
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(block.data(), static_cast<std::size_t>(n));
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      if (carry.empty()) {
        one(rest.substr(0, nl));
      } else {
        carry.append(rest.substr(0, nl));
        one(carry);
        carry.clear();
      }
      rest.remove_prefix(nl + 1);
    }
    carry.append(rest);
  }
  ::close(fd);
  if (!carry.empty()) one(carry);
}

std::vector<Entry> since(std::int64_t t) {
  std::vector<Entry> out;
  each(t, [&](Entry&& e) { out.push_back(std::move(e)); });
  return out;
}

double sum(const std::vector<Entry>& entries) {
  double s = 0;
  for (const auto& e : entries) s += e.usd;
  return s;
}

std::vector<Total> by_source(const std::vector<Entry>& entries) { return totals(entries, true); }
std::vector<Total> by_provider(const std::vector<Entry>& entries) { return totals(entries, false); }

std::vector<Entry> unresolved(std::int64_t t) {
  Tally tally;
  each(t, [&](Entry&& e) { tally.add(e); });
  return tally.unresolved();
}

void Tally::add(const Entry& e) {
  sum_ += e.usd;
  auto count = [&](std::vector<Total>& list, std::unordered_map<std::string, std::size_t>& at, std::string_view name) {
    auto [it, fresh] = at.try_emplace(std::string(name), list.size());
    if (fresh) list.push_back(Total{std::string(name), 0, 0});
    auto& total = list[it->second];
    total.usd += e.usd;
    ++total.times;
  };
  count(sources_, source_at_, tag(e.source));
  count(providers_, provider_at_, e.provider);
  if (e.state == State::Unknown) {
    if (!e.request) {
      submitted_.emplace(seq_++, e);
    } else if (!settled_.contains(*e.request)) {
      waiting_[*e.request].push_back(seq_);
      submitted_.emplace(seq_++, e);
    }
  } else if (e.state == State::Confirmed && e.request) {
    settled_.insert(*e.request);
    if (auto it = waiting_.find(*e.request); it != waiting_.end()) {
      for (auto i : it->second) submitted_.erase(i);
      waiting_.erase(it);
    }
  }
}

namespace {
std::vector<Total> largest_first(std::vector<Total> list) {
  std::stable_sort(list.begin(), list.end(), [](const Total& a, const Total& b) { return a.usd > b.usd; });
  return list;
}
}  // namespace

std::vector<Total> Tally::by_source() const { return largest_first(sources_); }
std::vector<Total> Tally::by_provider() const { return largest_first(providers_); }

std::vector<Entry> Tally::unresolved() const {
  std::vector<Entry> out;
  for (const auto& [seq, e] : submitted_) out.push_back(e);
  return out;
}

std::int64_t now(const common::Clock& clock) { return seconds(clock.now()); }

std::int64_t month_start(const common::Clock& clock) {
  ::tzset();
  std::time_t t = static_cast<std::time_t>(now(clock));
  std::tm local{};
  if (!::localtime_r(&t, &local)) return 0;

  // The wanted local fields read as if they were UTC; the instant we look for is
  // that minus the zone's offset at it. Every offset the zone uses within two
  // days of it is tried, and exactly one must give back the same local time:
  // none means a gap, two mean the time occurs twice.
  std::tm want{};
  want.tm_year = local.tm_year;
  want.tm_mon = local.tm_mon;
  want.tm_mday = 1;
  const std::time_t naive = ::timegm(&want);

  std::set<long> offsets;
  for (int day = -2; day <= 2; ++day) {
    std::time_t probe = naive + day * 86400;
    std::tm at{};
    if (::localtime_r(&probe, &at)) offsets.insert(at.tm_gmtoff);
  }
  std::set<std::time_t> found;
  for (long off : offsets) {
    std::time_t candidate = naive - off;
    std::tm at{};
    if (!::localtime_r(&candidate, &at)) continue;
    if (at.tm_year == want.tm_year && at.tm_mon == want.tm_mon && at.tm_mday == 1 && at.tm_hour == 0 &&
        at.tm_min == 0 && at.tm_sec == 0)
      found.insert(candidate);
  }
  // Midnight twice: the earlier one, so the month covers both.
  if (!found.empty()) return static_cast<std::int64_t>(*found.begin());
  if (offsets.empty()) return 0;
  // Midnight falls in a gap: the month starts with the first instant after it,
  // the one whose local time is the first at or past midnight. Between the
  // two offsets' readings the zone moves only forward, so a bisection finds it.
  auto past_midnight = [&](std::time_t t) {
    std::tm at{};
    return ::localtime_r(&t, &at) && ::timegm(&at) >= naive;
  };
  std::time_t lo = naive - *offsets.rbegin(), hi = naive - *offsets.begin();
  if (!past_midnight(hi)) return 0;
  while (lo < hi) {
    std::time_t mid = lo + (hi - lo) / 2;
    if (past_midnight(mid)) hi = mid;
    else lo = mid + 1;
  }
  return static_cast<std::int64_t>(lo);
}

}  // namespace dedivu_duze::spend
