#include "dedivu_duze/spending/spend.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/local_time.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/ceiling.hpp"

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
  // What was bought, for whom and at what price: private like the rest of the state folder.
  common::Fd f = common::Fd::open(file, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!f) return false;
  while (::flock(f.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string buffer;
  std::string_view bytes = line;
  struct stat st {};
  char last = '\n';
  if (::fstat(f.get(), &st) == 0 && st.st_size > 0 &&
      common::io::pread_some(f.get(), &last, 1, static_cast<std::uint64_t>(st.st_size - 1)) == 1 && last != '\n') {
    buffer.reserve(line.size() + 1);
    buffer.append(1, '\n').append(line);
    bytes = buffer;
  }
  bool ok = common::io::write_all(f.get(), bytes) == 0;
  return f.close() == 0 && ok;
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

}  // namespace

// Cuts the ledger's bytes into lines and reads each into an entry, the one
// reading of a line for `each` and `LedgerTail`: a leading byte-order mark,
// a "\r" before the "\n" and empty lines are passed over, a line that does
// not parse is skipped, and a line whose bytes are not UTF-8 is skipped with a
// notice. Lines are numbered from the file's start for that notice.
class LineReader {
 public:
  explicit LineReader(fs::path file) : file_(std::move(file)) {}

  // Feeds the next bytes of the file; each whole line's entry with at >= t
  // goes to `fn(Entry&&)`. The start of a line that the bytes cut is kept for
  // the next call.
  template <class F>
  void feed(std::string_view bytes, std::int64_t t, F&& fn) {
    for (auto nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
      consumed_ += carry_.size() + nl + 1;
      if (carry_.empty()) {
        one(bytes.substr(0, nl), t, fn);
      } else {
        carry_.append(bytes.substr(0, nl));
        one(carry_, t, fn);
        carry_.clear();
      }
      bytes.remove_prefix(nl + 1);
    }
    carry_.append(bytes);
  }

  // The kept start of a line, read as the file's last line.
  template <class F>
  void finish(std::int64_t t, F&& fn) {
    if (carry_.empty()) return;
    std::string last = std::move(carry_);
    carry_.clear();
    consumed_ += last.size();
    one(last, t, fn);
  }

  // Forgets the kept start of a line: it is read again, whole, from `consumed`.
  void drop_partial() { carry_.clear(); }

  // Bytes of the file read as whole lines.
  std::uint64_t consumed() const { return consumed_; }

 private:
  template <class F>
  void one(std::string_view line, std::int64_t t, F& fn) {
    ++line_no_;
    if (line_no_ == 1) line = common::files::skip_bom(line);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return;
    auto e = from_line(line);
    if (!e) {
      // The JSON reader takes only UTF-8, so only a refused line can hold
      // other bytes: the one pass over them is made for those alone.
      if (!common::unicode::valid(line)) notice_bad_bytes(file_, line_no_);
      return;
    }
    if (e->at >= t) fn(std::move(*e));
  }

  fs::path file_;
  std::string carry_;  // the start of a line that the bytes cut
  std::size_t line_no_ = 0;
  std::uint64_t consumed_ = 0;
};

namespace {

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

namespace {

// The ledger's own lines, as `to_line` writes them, read without building a
// JSON tree: the keys in their order, no whitespace, strings without escapes,
// numbers in JSON's grammar. Anything else (a hand edit, an older writer, an
// escape) is left to the general reader, so both give the same entry for
// every line this one takes. Returns false when it leaves the line.
class FastLine {
 public:
  explicit FastLine(std::string_view line) : s_(line) {}

  bool read(Entry& e) {
    std::string_view source, state, text;
    if (!word(R"({"at":)") || !integer(e.at)) return false;
    if (!word(R"(,"source":)") || !string(source)) return false;
    auto found = std::find(kSources.begin(), kSources.end(), source);
    if (found == kSources.end()) return false;
    e.source = static_cast<Source>(found - kSources.begin());
    if (!word(R"(,"provider":)") || !string(text)) return false;
    e.provider.assign(text);
    if (!word(R"(,"model":)") || !string(text)) return false;
    e.model.assign(text);
    if (!word(R"(,"usd":)") || !number(e.usd)) return false;
    if (!word(R"(,"note":)") || !string(text)) return false;
    e.note.assign(text);
    if (!word(R"(,"state":)") || !string(state)) return false;
    auto settled = std::find(kStates.begin(), kStates.end(), state);
    if (settled == kStates.end()) return false;
    e.state = static_cast<State>(settled - kStates.begin());
    if (!word(R"(,"request":)")) return false;
    if (word("null")) {
      e.request.reset();
    } else {
      if (!string(text)) return false;
      e.request.emplace(text);
    }
    return word("}") && i_ == s_.size();
  }

 private:
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // A string of plain bytes: no escape, no control character, valid UTF-8.
  bool string(std::string_view& out) {
    if (!word("\"")) return false;
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\\' || c < 0x20) return false;
      ++i_;
    }
    if (i_ == s_.size()) return false;
    out = s_.substr(start, i_ - start);
    ++i_;
    return common::unicode::valid(out);
  }
  // The span of a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number_span(std::string_view& out, bool& whole) {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const std::size_t first = i_;
    const std::size_t n = digits();
    if (n == 0 || (n > 1 && s_[first] == '0')) return false;
    whole = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
      whole = false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
      whole = false;
    }
    out = s_.substr(start, i_ - start);
    return true;
  }
  // A whole number within i64 ("-0" is 0, as the general reader has it).
  bool integer(std::int64_t& out) {
    std::string_view span;
    bool whole = false;
    if (!number_span(span, whole) || !whole) return false;
    auto [end, ec] = std::from_chars(span.data(), span.data() + span.size(), out);
    return ec == std::errc() && end == span.data() + span.size();
  }
  // Any finite number, rounded to the nearest double as strtod does. Whole
  // numbers go by the general reader's way (as integers, then converted) when
  // they fit 64 bits; both round to nearest.
  bool number(double& out) {
    std::string_view span;
    bool whole = false;
    if (!number_span(span, whole)) return false;
    auto [end, ec] = std::from_chars(span.data(), span.data() + span.size(), out);
    if (whole && out == 0) out = 0;  // "-0" is the whole number 0 there, not -0.0
    return ec == std::errc() && end == span.data() + span.size() && std::isfinite(out);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<Entry> from_line(std::string_view line) {
  if (Entry e; FastLine(line).read(e)) return e;
  try {
    auto v = json::parse(line);
    Entry e;
    json::Record(v, "struct Entry")
        .required("at", [&](const json::Value& x) { e.at = json::as_i64(x); })
        .required("source",
                  [&](const json::Value& x) {
                    e.source = static_cast<Source>(
                        json::tag(x, {"chat", "jobs", "meetings", "video", "images", "footage", "text", "panels"}));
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

fs::path path(const fs::path& state) { return state / "расходы.jsonl"; }

void note(const Ledger& ledger, const Entry& e) {
  try {
    std::string line = to_line(e);
    line += '\n';
    const fs::path& file = ledger.file;
    try {
      common::files::ensure_private_dir(file.parent_path());
    } catch (const std::exception&) {
      // The open below reports what matters; a ledger write never fails its caller.
    }
    append(file, line);
  } catch (const std::exception&) {
  }
}

void spent(const Ledger& ledger, Source source, std::string_view provider, std::string_view model,
           std::string_view note_text, double usd) {
  note(ledger, Entry{now(ledger.clock), source, std::string(provider), std::string(model), usd, std::string(note_text),
                     State::Confirmed, std::nullopt});
}

void posted(const Ledger& ledger, Source source, std::string_view provider, std::string_view model,
            std::string_view request, std::string_view note_text, double usd) {
  списать(usd);
  note(ledger, Entry{now(ledger.clock), source, std::string(provider), std::string(model), usd, std::string(note_text),
                     State::Unknown, std::string(request)});
}

void resolved(const Ledger& ledger, Source source, std::string_view provider, std::string_view model,
              std::string_view request, std::string_view note_text) {
  note(ledger, Entry{now(ledger.clock), source, std::string(provider), std::string(model), 0, std::string(note_text),
                     State::Confirmed, std::string(request)});
}

void each(const fs::path& file, std::int64_t t, const std::function<void(Entry&&)>& fn) {
  common::Fd f = common::Fd::open(file, O_RDONLY);
  if (!f) return;
  LineReader lines(file);
  // A block of the file's size, up to 1 MiB: a ledger of a few lines is not
  // read through a megabyte that is cleared first. One that grows meanwhile
  // is read on in more blocks.
  struct stat st {};
  const std::uint64_t size = ::fstat(f.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::vector<char> block(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 4096, 1 << 20)));
  // A read that fails ends the ledger there, as its end would.
  common::io::read_blocks(f.get(), 0, block, [&](std::string_view bytes) { lines.feed(bytes, t, fn); });
  lines.finish(t, fn);
}

LedgerTail::LedgerTail(fs::path path, std::size_t block)
    : path_(std::move(path)), block_(block), lines_(std::make_unique<LineReader>(path_)) {}

LedgerTail::~LedgerTail() = default;

void LedgerTail::reset() {
  totals_ = {};
  lines_ = std::make_unique<LineReader>(path_);
}

const Totals& LedgerTail::since(std::int64_t from) {
  struct stat st {};
  common::Fd f = common::Fd::open(path_, O_RDONLY);
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reset();
    mtime_ns_ = -1;
    return totals_;
  }
  const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = lines_->consumed();
  // Another file in its place, a shorter file, a change that added nothing
  // (rewritten in place) or another period: totalled again from the start.
  const bool replaced = st.st_dev != dev_ || st.st_ino != ino_ || size < offset ||
                        (size == offset && mtime_ns != mtime_ns_) || from != from_;
  if (replaced) reset();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mtime_ns_ = mtime_ns;
  from_ = from;

  // Only whole lines count: a line still being appended is read next time.
  const std::uint64_t start = lines_->consumed();
  if (start >= size) return totals_;
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(block_, size - start)));
  common::io::read_blocks(
      f.get(), start, block,
      [&](std::string_view bytes) { lines_->feed(bytes, from, [&](Entry&& e) { totals_.add(e); }); }, size);
  lines_->drop_partial();
  return totals_;
}

std::vector<Entry> since(const fs::path& ledger, std::int64_t t) {
  std::vector<Entry> out;
  each(ledger, t, [&](Entry&& e) { out.push_back(std::move(e)); });
  return out;
}

double sum(const std::vector<Entry>& entries) {
  double s = 0;
  for (const auto& e : entries) s += e.usd;
  return s;
}

namespace {
Totals totalled(const std::vector<Entry>& entries) {
  Totals t;
  for (const auto& e : entries) t.add(e);
  return t;
}
}  // namespace

std::vector<Total> by_source(const std::vector<Entry>& entries) { return totalled(entries).by_source(); }
std::vector<Total> by_provider(const std::vector<Entry>& entries) { return totalled(entries).by_provider(); }

std::vector<Entry> unresolved(const fs::path& ledger, std::int64_t t) {
  Tally tally;
  each(ledger, t, [&](Entry&& e) { tally.add(e); });
  return tally.unresolved();
}

void Totals::add(const Entry& e) {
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
}

void Tally::add(const Entry& e) {
  Totals::add(e);
  if (e.state == State::Unknown) {
    if (!e.request) {
      submitted_.emplace(seq_++, e);
    } else if (!settled_.contains(*e.request)) {
      waiting_[*e.request].push_back(seq_);
      submitted_.emplace(seq_++, e);
    }
  } else if (e.state == State::Confirmed && e.request) {
    if (auto it = waiting_.find(*e.request); it != waiting_.end()) {
      // Settled: the id is dropped, since a provider never gives it again.
      for (auto i : it->second) submitted_.erase(i);
      waiting_.erase(it);
    } else {
      // An outcome read before its submission (a booking put right later):
      // kept, so that the submission does not count as open.
      settled_.insert(*e.request);
    }
  }
}

namespace {
std::vector<Total> largest_first(std::vector<Total> list) {
  std::stable_sort(list.begin(), list.end(), [](const Total& a, const Total& b) { return a.usd > b.usd; });
  return list;
}
}  // namespace

std::vector<Total> Totals::by_source() const { return largest_first(sources_); }
std::vector<Total> Totals::by_provider() const { return largest_first(providers_); }

std::vector<Entry> Tally::unresolved() const {
  std::vector<Entry> out;
  for (const auto& [seq, e] : submitted_) out.push_back(e);
  return out;
}

std::int64_t now(const common::Clock& clock) { return seconds(clock.now()); }

std::int64_t month_start(const common::Clock& clock) {
  namespace local_time = common::local_time;
  const auto local = local_time::reading(now(clock));
  if (!local) return 0;
  // Midnight twice: the earlier one, so the month covers both. Midnight in a
  // gap: the month starts with the first instant after it.
  return local_time::instant(local_time::wall(local->year, local->month, 1),
                             {local_time::Skipped::change, local_time::Twice::earlier})
      .value_or(0);
}

}  // namespace dedivu_duze::spend
