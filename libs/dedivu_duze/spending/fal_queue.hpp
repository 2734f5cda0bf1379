// The fal queue client's common ground: where the queue is and how it is
// reached (`Queue`), the errors every part of the client throws, and the few
// steps the submission (fal.hpp), the ticket records (fal_tickets.hpp) and the
// media fetch (fal_media.hpp) share. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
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

// A client of `make` with that time-out; one that cannot be made is Net.
net::Client client_for(const net::ClientFactory& make, std::chrono::seconds timeout);
bool two_hundred(long status);
// The ledger of the queue's state folder, stamped by the queue's clock.
spend::Ledger ledger(const Queue& q);
// The reservation without the ceiling check: a repair runs with no other
// submission between its POST and its booking. OverBudget (with the lock's
// text) when it cannot be taken.
spend::Бронь hold(const Queue& q);
// Tells the queue's `step` watcher, when there is one.
void step(const Queue& q, std::string_view name);

}  // namespace dedivu_duze::fal
