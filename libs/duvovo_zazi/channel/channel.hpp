// The link server as the daemon uses it: the answer broadcast, the trusted
// list shared with the re-reader, the two callbacks, and the accept loop that
// runs one link session per connection.
//
// Thread-safety: `Answers` and `TrustedList` may be used from any thread. The
// callbacks may block (a queue write with fsync): sessions call them off their
// I/O threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/inbox/transfer.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/queue/queue.hpp"
#include "duvovo_zazi/snapshots/snapshots.hpp"
#include "duvovo_zazi/trust.hpp"

namespace boost::asio::ssl {
class context;
}

namespace duvovo_zazi::channel {

// An answer for the node that delivered item `id`: a partial answer or the last one.
struct Said {
  enum class Kind { Part, Final } kind = Kind::Final;
  std::string id;
  std::string text;
  bool operator==(const Said&) const = default;
};

// The daemon's answer broadcast (capacity 256). A receiver sees the answers
// sent after it subscribed; one that falls more than `capacity` behind loses
// the oldest for itself only. Sending never blocks.
class Answers {
 public:
  class Receiver;
  explicit Answers(std::size_t capacity = 256);
  ~Answers();
  // False when no receiver is subscribed (work handlers ignore that).
  bool send(Said said);
  std::shared_ptr<Receiver> subscribe();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The trusted-devices list behind its lock: replaced whole by the re-reader,
// consulted by every session on every message.
class TrustedList {
 public:
  explicit TrustedList(trust::Trust list) : list_(std::move(list)) {}
  trust::Trust get() const {
    std::lock_guard g(m_);
    return list_;
  }
  void set(trust::Trust list) {
    std::lock_guard g(m_);
    list_ = std::move(list);
  }
  bool allows(const Bytes32& key) const {
    std::lock_guard g(m_);
    return list_.allows(key);
  }

 private:
  mutable std::mutex m_;
  trust::Trust list_;
};

// A `deliver` frame's item: std::nullopt means queued (answer `ack`), a text is
// the reason of a `reject`.
using Deliver = std::function<std::optional<std::string>(const queue::Item&)>;
// A `command` frame: std::nullopt when taken, else the error text for `command-taken`.
using Commands = std::function<std::optional<std::string>(const std::string& id, const std::string& action)>;

// What every session is handed.
struct Context {
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<const identity::Identity> identity;
  pair::Device own;  // this brain, as it presents itself in `welcome`
  std::shared_ptr<TrustedList> trust;
  std::shared_ptr<Snapshots> snapshots;
  std::shared_ptr<transfer::Inbox> inbox;
  std::shared_ptr<Answers> answers;
  Commands commands;
  Deliver deliver;
};

// Accepts connections on `acceptor` (bound and listening) for ever, each
// running a link session on its own strand. Returns only by throwing when the
// listener itself is broken; transient accept errors are printed and skipped.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Context> context);

}  // namespace duvovo_zazi::channel
