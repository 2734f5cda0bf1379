// The fal queue client: every picture and video the system buys.
//
// A request is submitted (`post_priced`) under the reservation and the task
// ceiling (ceiling.hpp), booked in the ledger as "unknown" and kept as a ticket
// file in "очередь" of the state folder; the wait (`подождать`, `resume`) polls
// the request until the service gives a final answer, then books the outcome
// and deletes the ticket. A wait cut short (time-out, network, a poll answered
// with an error status) keeps the ticket, so a later `resume` fetches the paid
// result without paying again.
//
// Ticket file: `{request id, every character but [A-Za-z0-9-] made "_"}.json`,
// pretty JSON without a final line feed, keys request_id, model, status_url,
// result_url (string or null), source, note, usd, at, and for a keyed
// submission keyed_file and keyed_digest. Written atomically.
//
// A process may end at any step of a submission, so each step leaves a file
// that says what was paid, all of them under the reservation:
//   - before the POST, a pending record `{unique}.отправка` in the same folder
//     (pretty JSON, keys model, source, note, usd, at, and provider for a
//     paid call of another provider: speech, voice.hpp): the request may be
//     out and paid with no answer yet; a record that cannot be written
//     refuses the submission (OverBudget, nothing sent);
//   - a POST that fails after the request may have reached the queue (a
//     time-out, a reset, a reply past its limit, a 2xx reply that is not
//     JSON or has no status_url) is booked at once as "unknown", with the
//     reply's request_id when it has one, and charged to the task; only a
//     refusal (a status outside 2xx) or a request that never left
//     (`net::Error::unsent`) books nothing;
//   - after the reply, the pending record is replaced by the ticket's text
//     (from then on the request id is kept),
//   - for a keyed submission, the caller's keyed file is written (below),
//   - the record is renamed to the ticket's name, so there is never a pending
//     record and a ticket for one request;
//   - then the submission's ledger line.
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
// The key goes only to the queue's own host: a status or result URL whose
// scheme, host and port differ from the queue base's is never fetched.
//
// Functions throw `fal::Error`. The submission recorder (`Наряд`) is per
// thread; everything else is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace dedivu_duze::fal {

namespace fs = std::filesystem;

// The service's name in the error texts.
inline constexpr std::string_view domain = "fal";

class Error : public std::runtime_error {
 public:
  enum class Kind { NoKey, Refused, Timeout, Net, OverBudget };

  static Error no_key();
  static Error refused(std::uint16_t status, std::string body);
  static Error timeout();
  static Error net(std::string_view error);
  static Error over_budget(std::string text);

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }   // Refused
  const std::string& body() const { return body_; }  // Refused, Net, OverBudget

 private:
  Error(Kind kind, std::string text, std::uint16_t status, std::string body);
  Kind kind_;
  std::uint16_t status_;
  std::string body_;
};

// Where the queue is, how it is reached and how its waits pass. `state` holds
// the tickets, the reservation's lock file and the ledger; `client` makes the
// HTTP clients of every request; `clock` also stamps the ledger lines.
struct Queue {
  fs::path state;
  std::string base;                       // without a final "/"
  std::chrono::milliseconds pause{5000};  // between two polls
  net::ClientFactory client;
  common::Clock* clock = &common::Clock::system();
  // Told each step of a submission once it is on disk, so that a test can end
  // its process right there: "pending" (before the POST), "answered" (the
  // reply kept), "keyed" (the keyed file written), "ticket", "booked".
  std::function<void(std::string_view step)> step;
};
// The queue of the context: its state folder, the fal address and pause of its
// services, its HTTP clients and its clock.
Queue queue(const context::Context& context);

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

// FAL_KEY from the secret store of `state`, as stored; NoKey when missing,
// blank or unreadable.
std::string key(const fs::path& state);

// The price of a request when the caller gives none: a per-call or per-clip
// candidate of the catalogue first, else the substring table.
double price(std::string_view model);

// Submits under the reservation; books, charges and records it. `price`
// std::nullopt prices the request by `price(model)`. Given `keyed` (its file
// name valid UTF-8, as the ticket's JSON needs), also writes the keyed file;
// a keyed file that cannot be written is let be, since the ticket names it.
Ticket post_priced(const Queue& q, const std::string& key, const std::string& model, const common::json::Json& input,
                   spend::Source source, const std::string& note, std::optional<double> price,
                   const std::optional<Keyed>& keyed = std::nullopt);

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
// Waits (at most 900 s of the queue's clock) for the ticket's result; the
// asset URL.
std::string подождать(net::Client& client, const Queue& q, const std::string& key, const Ticket& ticket);
// The same with a client of its own, for a ticket a submission of an earlier
// run left: first, under the reservation, its submission line is booked from
// the ticket when the ledger has none. An outcome the ledger holds already
// (another waiter fetched the request, or ended between booking it and
// removing the ticket) is not booked again.
std::string resume(const Queue& q, const std::string& key, const Ticket& ticket);
std::string run_priced(const Queue& q, const std::string& key, const std::string& model,
                       const common::json::Json& input, spend::Source source, const std::string& note,
                       std::optional<double> price);
std::string run_for(const Queue& q, const std::string& key, const std::string& model, const common::json::Json& input,
                    spend::Source source, const std::string& note);

// The picture's or video's URL in a result.
std::optional<std::string> asset(const common::json::Json& reply);

// Every ticket that reads, in the folder's listing order.
std::vector<Ticket> open_tickets(const fs::path& state);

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

// Whether a picture or clip is fetched from `url`: https to any host, plain
// http only to this machine (127.x.x.x, [::1], localhost: the test fakes).
// Anything else (file://, http to another host) is refused, redirects too: a
// result's address comes from the service and must not reach local files or
// the local network's plain http services.
bool media_address(std::string_view url);

// The bytes at `url`, which `media_address` allows, as is every redirect
// (no key sent), with a client of `client`, at most `net::kMediaLimit` of
// them. Not a 2xx answer: Net.
std::string download(const net::ClientFactory& client, const std::string& url);
// The same saved into `file` as they arrive, never held in memory whole: the
// file is replaced atomically (0600 when new) once they all came, and stays
// as it was when they did not.
void download(const net::ClientFactory& client, const std::string& url, const fs::path& file);
// The same with the caller's client (its time-out and body limit stand) and
// through the caller's temporary name beside `file`, removed on a failure.
void download(net::Client& client, const std::string& url, const fs::path& file,
              const common::files::Temporary& through);

// One submission as the recorder keeps it.
struct Запись {
  std::optional<std::uint64_t> seed;
  std::string model;
  std::string request_id;
  std::string prompt;
  double usd = 0;
  bool operator==(const Запись&) const = default;
};

// Turns this thread's recorder on for a piece of work; dropping it puts back
// what the thread had before.
class [[nodiscard]] Наряд {
 public:
  Наряд();
  ~Наряд();
  Наряд(const Наряд&) = delete;
  Наряд& operator=(const Наряд&) = delete;
  // What has been recorded on this thread since.
  std::vector<Запись> записи() const;

 private:
  std::optional<std::vector<Запись>> kept_;
};
void записать(Запись record);

// An error body fit to show: data URIs replaced by "<картинка>", and a text
// of more than 600 characters cut to its first and last 300.
std::string коротко(std::string_view text);

// "data:{mime};base64,{bytes in standard base64}".
std::string data_uri(std::string_view bytes, std::string_view mime);

class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Canonical standard base64 between white space; Base64Error otherwise.
std::string from_base64(std::string_view text);

}  // namespace dedivu_duze::fal
