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
// The ticket file, the pending record, the keyed file and `settle`:
// fal_tickets.hpp. The media fetch and its address rule: fal_media.hpp.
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
//   - for a keyed submission, the caller's keyed file is written
//     (fal_tickets.hpp),
//   - the record is renamed to the ticket's name, so there is never a pending
//     record and a ticket for one request;
//   - then the submission's ledger line.
// `settle` puts right a submission cut off at any of these steps.
//
// The key goes only to the queue's own host: a status or result URL whose
// scheme, host and port differ from the queue base's is never fetched.
//
// Functions throw `fal::Error`. The submission recorder (`Наряд`) is per
// thread; everything else is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/fal_media.hpp"
#include "dedivu_duze/spending/fal_queue.hpp"
#include "dedivu_duze/spending/fal_tickets.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace dedivu_duze::fal {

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
