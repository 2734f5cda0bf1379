// The spending ledger: every paid call of every process leaves one line in
// "расходы.jsonl" in the state folder. Callers name the file (and, to write,
// the clock): nothing here looks up a folder or the time by itself.
//
// File format: one compact JSON object per line, ended by "\n", keys in the
// order at, source, provider, model, usd, note, state, request. Lines are only
// ever appended, each in one O_APPEND write, so concurrent writers of several
// processes never tear or lose each other's lines and need no lock.
//
// Writers never report failure: a paid call must not fail because its booking
// could not be written. Readers re-read the whole file on every call (but
// `LedgerTail`, which reads only what was appended since its last call); a line
// that does not parse (one being appended right now, a damaged one) is skipped,
// and a line holding bytes that are not UTF-8 is skipped with a notice on
// standard error (once per process and line) while the rest stays readable.
//
// All functions are safe to call from any thread; a LedgerTail belongs to one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace dedivu_duze::spend {

// What the money was spent on.
enum class Source { Chat, Jobs, Meetings, Video, Images, Footage, Text, Panels };
std::string_view tag(Source s);

// Settlement of a line: a queued submission whose result is still to come is
// Unknown; a direct payment or a recorded outcome is Confirmed.
enum class State { Unknown, Confirmed, Refused };
std::string_view tag(State s);

struct Entry {
  std::int64_t at = 0;  // seconds since the epoch
  Source source = Source::Chat;
  std::string provider;  // "fal", "elevenlabs", "anthropic", "openai", ...
  std::string model;
  double usd = 0;
  std::string note;
  State state = State::Confirmed;
  std::optional<std::string> request;  // the provider's id of a queued submission

  bool operator==(const Entry&) const = default;
};

// The ledger line of an entry, without its "\n". A usd that is not finite is
// written as null (and such a line no longer reads back).
std::string to_line(const Entry& e);
// One line back into an entry; std::nullopt when it is not a valid entry.
std::optional<Entry> from_line(std::string_view line);

struct Total {
  std::string name;
  double usd = 0;
  std::uint64_t times = 0;
  bool operator==(const Total&) const = default;
};
// {"name", "usd", "times"} in this order; a list of totals is an array.
common::json::OrderedJson to_json(const Total& t);
common::json::OrderedJson to_json(const std::vector<Total>& totals);

// Where the lines go and the clock that stamps their `at`: the caller's own
// (the daemon's or the command's), so a library never looks either up itself.
// The clock must outlive the value.
struct Ledger {
  std::filesystem::path file;  // `path(state)` for a state folder
  const common::Clock& clock;
};

// "расходы.jsonl" in the given state folder.
std::filesystem::path path(const std::filesystem::path& state);

// A paid call whose price is final.
void spent(const Ledger& ledger, Source source, std::string_view provider, std::string_view model,
           std::string_view note, double usd);
// A submission to a paid queue; its result is still to come. Charges this
// thread's task ceiling (ceiling.hpp) with `usd` and one call first.
void posted(const Ledger& ledger, Source source, std::string_view provider, std::string_view model,
            std::string_view request, std::string_view note, double usd);
// The outcome of a queued submission (a zero-priced line).
void resolved(const Ledger& ledger, Source source, std::string_view provider, std::string_view model,
              std::string_view request, std::string_view note);
// Appends the entry as it is, its `at` included. Every failure is swallowed.
void note(const Ledger& ledger, const Entry& e);

// The readers take the ledger file (`path(state)`); a missing file is an
// empty ledger.

// The entries with at >= t, in file order.
std::vector<Entry> since(const std::filesystem::path& ledger, std::int64_t t);
double sum(const std::vector<Entry>& entries);
// One total per source (provider) string present, largest sum first; equal
// sums keep the order in which their names first appear.
std::vector<Total> by_source(const std::vector<Entry>& entries);
std::vector<Total> by_provider(const std::vector<Entry>& entries);
// Submissions at or after t that have no outcome line at or after t, in file order.
std::vector<Entry> unresolved(const std::filesystem::path& ledger, std::int64_t t);

// Every readable entry with at >= t, in file order, handed to `fn` one at a
// time while the file is read in blocks: memory stays flat however long the
// ledger grows. `since` and `unresolved` are built on it.
void each(const std::filesystem::path& ledger, std::int64_t t, const std::function<void(Entry&&)>& fn);

// Running totals over entries fed one at a time, the same as `sum`,
// `by_source` and `by_provider` give for the list of them.
class Totals {
 public:
  void add(const Entry& e);
  double sum() const { return sum_; }
  std::vector<Total> by_source() const;
  std::vector<Total> by_provider() const;

 private:
  double sum_ = 0;
  std::vector<Total> sources_, providers_;  // in order of first appearance
  std::unordered_map<std::string, std::size_t> source_at_, provider_at_;
};

// The totals and the open submissions: `unresolved` as it gives them for the
// list of the entries fed.
class Tally : public Totals {
 public:
  void add(const Entry& e);
  std::vector<Entry> unresolved() const;

 private:
  // "Unknown" lines not settled so far by their place in the file, where
  // those of each request id stand, and the ids whose outcome came before any
  // submission of theirs: an id is dropped once its outcome settles it, so
  // memory follows the open submissions, not the lines.
  std::size_t seq_ = 0;
  std::map<std::size_t, Entry> submitted_;
  std::unordered_map<std::string, std::vector<std::size_t>> waiting_;
  std::set<std::string, std::less<>> settled_;
};

class LineReader;

// The ledger read incrementally: each refresh reads only the lines appended
// since the last one, in blocks of at most `block` bytes, and adds them to
// running Totals. The totals are rebuilt from the file's start when the file was
// replaced or shrank, or when the period's start moved (a new month). Lines
// read as `each` reads them. Not thread-safe: one owner refreshes it.
class LedgerTail {
 public:
  explicit LedgerTail(std::filesystem::path path, std::size_t block = 1 << 20);
  ~LedgerTail();
  LedgerTail(const LedgerTail&) = delete;
  LedgerTail& operator=(const LedgerTail&) = delete;

  // The totals of the entries booked at or after `from`; only whole lines
  // count, so a line still being appended is read on a later call.
  const Totals& since(std::int64_t from);

 private:
  void reset();

  std::filesystem::path path_;
  std::size_t block_;
  Totals totals_;
  std::unique_ptr<LineReader> lines_;  // where the whole lines read so far end
  std::int64_t from_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::int64_t mtime_ns_ = -1;
};

// Local midnight of the 1st of the current month, in the process's time zone
// (TZ when set, else the system's). When that local time occurs twice, the
// earlier instant; when it falls in a gap, the first instant after the gap.
std::int64_t month_start(const common::Clock& clock);
// Seconds since the epoch; 0 when the clock reads earlier than the epoch.
std::int64_t now(const common::Clock& clock);

}  // namespace dedivu_duze::spend
