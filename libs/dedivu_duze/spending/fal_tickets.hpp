// The fal queue's records in "очередь" of the state folder: tickets, the
// callers' keyed files, the pending records of requests on their way, and
// `settle`, which puts right what a process that ended mid-submission left.
// The submission that writes them and the order it writes them in: fal.hpp.
//
// Ticket file: `{request id, every character but [A-Za-z0-9-] made "_"}.json`,
// pretty JSON without a final line feed, keys request_id, model, status_url,
// result_url (string or null), source, note, usd, at, and for a keyed
// submission keyed_file and keyed_digest. Written atomically.
//
// Pending record: `{unique}.отправка` in the same folder, pretty JSON, keys
// model, source, note, usd, at, and provider for a paid call of another
// provider (speech, voice.hpp).
//
// `settle` (and `resume`, for its own ticket) puts right what an ended
// process left: a pending record is booked once as an "unknown" line without
// a request id, one holding a ticket's text is given the ticket's name (and
// its keyed file, when that is missing), and a ticket without its submission
// line gets that line, at the price and time the files give, charged to no
// task. An outcome is booked before its ticket is deleted, so an end between
// the two never loses it; the `resume` that follows sees it booked and does
// not book it again.
//
// Keyed submissions. A caller that asks for the same thing again in a later
// process (a reel's still, redrawn after a crash) names a file of its own and
// a digest of what it asks. Keyed file: the request id, a line feed, the
// digest, a line feed, and the request's status and result addresses as
// compact JSON ({"result_url", "status_url"}, only those on the queue's own
// host); written whole through a temporary and a rename. A file holding the id
// alone (written by earlier versions) still reads. The ticket keeps the file
// and the digest too, and its keyed file is written before the ticket gets
// its name, so whoever collects a ticket (`virezov queue`) finds the keyed file
// there: from the moment the request id is on disk until the outcome is
// fetched, the caller's next run finds the request by its file or by
// `keyed_ticket` and takes it up instead of paying again.
//
// Functions throw `fal::Error`; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dedivu_duze/spending/fal_queue.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace dedivu_duze::fal {

// The caller's file and digest of a keyed submission (see the top).
struct Keyed {
  fs::path file;  // absolute
  std::string digest;

  bool operator==(const Keyed&) const = default;
};

struct Ticket {
  std::string request_id;
  std::string model;
  std::string status_url;
  std::optional<std::string> result_url;
  spend::Source source = spend::Source::Images;
  std::string note;
  double usd = 0;
  std::int64_t at = 0;
  std::optional<Keyed> keyed;

  bool operator==(const Ticket&) const = default;
};

// The file's text, and a file's text back (a byte-order mark skipped); the
// reader throws std::runtime_error for anything that is not a whole ticket.
std::string to_text(const Ticket& t);
Ticket from_text(std::string_view text);

fs::path tickets_dir(const fs::path& state);
fs::path ticket_path(const fs::path& state, std::string_view request_id);

// Every ticket that reads, in the folder's listing order.
std::vector<Ticket> open_tickets(const fs::path& state);

// A keyed file as it reads: the id, and unless it is an id-only file, the
// digest and the addresses it holds. None when missing, unreadable or blank.
struct KeyedRecord {
  std::string request_id;
  std::optional<std::string> digest;
  std::optional<std::string> status_url, result_url;
};
std::optional<KeyedRecord> read_keyed(const fs::path& file);
// Whether `url` has the scheme, host and port of the queue's base: the only
// addresses the key goes to.
bool on_queue_host(const Queue& q, std::string_view url);
// The keyed file's text of a ticket (its own digest; none when unkeyed).
std::string keyed_text(const Queue& q, const Ticket& t);
// The stored ticket of a keyed submission whose keyed file is gone or names
// another request: its process ended before writing that file, or the file
// was lost. Under the reservation, a record holding the ticket's text is given
// the ticket's name and the keyed file is written again (a failure to write it
// let be). None when no ticket has that file and digest.
std::optional<Ticket> keyed_ticket(const Queue& q, const Keyed& keyed);

// A paid request whose POST went out and whose reply has not been kept yet:
// a fal submission, or a direct paid call of another provider (speech),
// whose record says so with the key "provider" (a fal record has none).
struct Pending {
  std::string model;
  spend::Source source = spend::Source::Images;
  std::string note;
  double usd = 0;
  std::int64_t at = 0;
  std::string provider = "fal";

  bool operator==(const Pending&) const = default;
};
inline constexpr std::string_view pending_extension = ".отправка";
std::string to_text(const Pending& p);
// Throws std::runtime_error for anything that is not a whole pending record.
Pending pending_from_text(std::string_view text);

// The pending record of one paid request, written before the request goes
// out and removed when this is dropped. The caller holds the reservation
// (`spend::бронь` or `spend::замок`) from before this is made until after it
// is dropped, so `settle` never takes a live request's record for one that a
// process left behind.
class PendingRecord {
 public:
  // Writes `{at}-{pid}-{n}.отправка` in the tickets folder of `state`.
  // Throws std::system_error when it cannot: the request must not go out,
  // since a process that ended during it would leave no trace.
  PendingRecord(const fs::path& state, Pending p);
  ~PendingRecord();
  PendingRecord(const PendingRecord&) = delete;
  PendingRecord& operator=(const PendingRecord&) = delete;

  const Pending& pending() const { return p_; }
  // The record's file while this object answers for it.
  const std::optional<fs::path>& path() const { return path_; }
  // The file is no longer this object's to remove (it became a ticket).
  void release() { path_.reset(); }
  // A request that may have been paid although no usable answer came (a
  // time-out, a reset, a success reply that cannot be read): booked as
  // "unknown" at the record's time, with the provider's request id when the
  // answer named one, charged to this thread's task when `charge`, and then
  // the record removed. A process that ends in between leaves the record,
  // which `settle` books (a second line only when the first has a request id).
  void maybe_paid(const spend::Ledger& ledger, const std::optional<std::string>& request, bool charge);

 private:
  Pending p_;
  std::optional<fs::path> path_;
};

// Puts right, under the reservation, what submissions cut off by the end of
// their process left in the tickets folder (see the top of this file). Returns
// the lines booked for pending records: requests that may have been paid
// without an answer. Throws Error (OverBudget, with the lock's text) when the
// reservation cannot be taken.
std::vector<spend::Entry> settle(const Queue& q);

// For the submission and the wait (fal.cpp).
//
// The pending record of a submission takes the ticket's text, then the
// ticket's name: whatever step the process ends at, the folder holds either
// the pending record or the ticket, never both for one request. A keyed file
// is written in between, so that no ticket is there to be collected without it.
void make_ticket(const Queue& q, PendingRecord& record, const Ticket& t);
// Removes the ticket of an outcome that is booked.
void forget(const Queue& q, const Ticket& t);
// The submission lines that a ticket and a pending record stand for, at the
// price and time they give: booked with `spend::note`, never `posted`, since
// the task that paid them is not the one putting them right.
spend::Entry submission_line(const Ticket& t);
spend::Entry submission_line(const Pending& p);

}  // namespace dedivu_duze::fal
