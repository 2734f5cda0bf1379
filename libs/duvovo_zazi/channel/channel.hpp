// The link server as the daemon uses it: the answer broadcast, the trusted
// list shared with the re-reader, the two callbacks, and the accept loop that
// runs one link session per connection.
//
// A session: TLS, the WebSocket upgrade, the challenge, the node's signed
// `auth` checked against the trusted list, `welcome`, then a loop that answers
// the node's frames and forwards the broadcast's answers for the items this
// connection delivered. Every failure closes the connection silently. Until a
// connection has authenticated it is held to a deadline and to a small message
// size, and the listener lets only a bounded number of them exist at once.
//
// Thread-safety: `Answers`, its receivers and `TrustedList` may be used from
// any thread. The callbacks may block (a queue write with fsync): sessions call
// them on the blocking pool, never on their I/O threads.
//
// Implemented in session.cpp (the listener and the sessions' transport) and
// answers.cpp (the answer broadcast).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error_text.hpp"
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
// the oldest for itself only. Sending never blocks. Each answer is stored once,
// however many receivers hold it.
class Answers {
 public:
  class Receiver;
  explicit Answers(std::size_t capacity = 256);
  ~Answers();
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // False when no receiver is subscribed (work handlers ignore that).
  bool send(Said said);
  // A new receiver; it stays subscribed until it is closed or dropped.
  std::shared_ptr<Receiver> subscribe();
  // How many receivers are subscribed now.
  std::size_t subscribed() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class Answers::Receiver {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The oldest answer still held, waiting for one when none is; nullptr once
  // the receiver is closed. One coroutine at a time may wait.
  boost::asio::awaitable<std::shared_ptr<const Said>> next();
  // The oldest answer still held, or nullptr; never waits.
  std::shared_ptr<const Said> try_next();
  // How many answers this receiver lost by falling behind.
  std::uint64_t lost() const;
  // Unsubscribes and wakes a waiting `next` with nullptr. A receiver that has
  // waited is closed before the io_context it waited on is destroyed (its
  // destructor closes it).
  void close();

 private:
  friend class Answers;
  struct State;
  explicit Receiver(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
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

// A `deliver` frame's item, handed over (a large payload is not copied):
// std::nullopt means queued (answer `ack`), a text is the reason of a `reject`.
using Deliver = std::function<common::ErrorText(queue::Item)>;
// A `command` frame: std::nullopt when taken, else the error text for `command-taken`.
using Commands = std::function<common::ErrorText(const std::string& id, const std::string& action)>;

// What a connection may cost before it has proved who it is, and after.
struct Limits {
  // From the accept to `welcome`: TLS, the upgrade and `auth` together.
  std::chrono::milliseconds handshake = std::chrono::seconds(10);
  // Connections between accept and `welcome`, in all and from one remote
  // address; beyond either, the oldest of them is cut to admit the newcomer.
  std::size_t unauthenticated = 64;
  std::size_t per_address = 16;
  // The largest message read before `welcome`: room for an `auth` frame.
  std::size_t auth_message = 16 * 1024;
  // The largest message of an authenticated session.
  std::size_t message = 64 * 1024 * 1024;
  // How far a connection's reader may read ahead of its session: it reads the
  // next message only while those read and not yet taken hold fewer bytes
  // (with 0, only once the session has taken every message before). After a
  // text message it reads on only once the session has handled it.
  std::size_t read_ahead = 3 * 1024 * 1024;
  // How many ids of the items it delivered a session keeps to pass their
  // answers on. An id stays until its final answer; past this many, the
  // oldest goes. An item that is never answered (a kind no handler takes, one
  // refused or replaced, an answer the session fell too far behind to get)
  // would otherwise be kept for as long as the node stays connected. As many
  // as the queue holds.
  std::size_t remembered = queue::Queue::kCapacity;
};

// What every session is handed: the parts of the link server they share.
struct Server {
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<const identity::Identity> identity;
  pair::Device own;  // this brain, as it presents itself in `welcome`
  std::shared_ptr<TrustedList> trust;
  std::shared_ptr<Snapshots> snapshots;
  std::shared_ptr<transfer::Inbox> inbox;
  std::shared_ptr<Answers> answers;
  Commands commands;
  Deliver deliver;
  Limits limits;
};

// Accepts connections on `acceptor` (bound and listening) for ever, each
// running a link session on its own strand. Returns only by throwing
// std::system_error when the listener itself is broken; errors that belong to
// one aborted connection are skipped.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Server> context);

}  // namespace duvovo_zazi::channel
