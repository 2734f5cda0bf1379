// The link's transport: the accept loop, and the connection's wire (TLS and
// the WebSocket: wire.hpp) with the four coroutines of a session, all on the
// connection's strand:
//   - the session itself, which handles one event at a time and alone writes;
//   - a reader, which reads the node's messages one by one into the session's
//     event channel, waiting there until the session takes each: a message is
//     never lost to a cancelled read. It reads ahead while the messages not yet
//     taken hold fewer bytes than the read-ahead limit, or are empty (and
//     number fewer than the channel holds), so an upload's next chunks arrive
//     while one is being written; after a larger message it waits until the
//     session has taken it. After a text message (a frame) it waits until the
//     session has handled it: a run of large deliveries then holds one of them
//     at a time, while the next waits in the socket. It takes a message buffer
//     only once the start of a message has come, so while it waits for the
//     node it holds none;
//   - a forwarder, which moves the broadcast's answers into the same channel;
//   - a watch that lets the connection's buffers go once the node has sent
//     nothing for a second (no message, no ping), and waits for the node's
//     next message or ping before it watches again.
// When the session ends it closes the socket, the channel and the receiver;
// the three helpers then finish on their own.
//
// Before `welcome` a connection holds one of the listener's places for
// unauthenticated connections (and may be cut to make room for a newer one),
// must finish within the handshake deadline and may send only messages that
// fit an `auth` frame. After it, TCP keep-alive watches the node.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/blocking.hpp"
#include "common/child.hpp"
#include "common/memory.hpp"
#include "common/out.hpp"
#include "duvovo_zazi/admission/admission.hpp"
#include "duvovo_zazi/channel/channel.hpp"
#include "duvovo_zazi/channel/protocol.hpp"
#include "duvovo_zazi/channel/wire.hpp"

namespace duvovo_zazi::channel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

// ---- one connection ----

struct Message {
  bool text = false;
  beast::flat_buffer data;
  std::string_view view() const {
    auto d = data.data();
    return {static_cast<const char*>(d.data()), d.size()};
  }
};
struct Ended {
  error_code ec;
};
using Event = std::variant<Message, std::shared_ptr<const Said>, Ended>;

struct Connection {
  Connection(tcp::socket socket, asio::ssl::context& tls, std::size_t read_ahead)
      : ws(std::move(socket), tls),
        events(ws.get_executor(), kQueued),
        read_ahead(read_ahead),
        taken(ws.get_executor()),
        quiet(ws.get_executor()) {}

  // Drops the TCP connection: pending reads and writes fail, nothing more is sent.
  void cut() {
    error_code ignored;
    ws.socket().close(ignored);
  }

  // Messages' buffers, handed back by the session once it is done with them,
  // so the reader does not map and fault in fresh memory for every chunk: as
  // many as can be in use at once (the messages read ahead and the one being
  // handled). A buffer larger than `kSpare` (room for a 1 MiB chunk with its
  // offset and framing) is let go at once; the spares go when the node falls
  // quiet, and so does a buffer handed back after that (a chunk whose write
  // ended after the quiet second).
  static constexpr std::size_t kSpare = (1 << 20) + 4096;
  beast::flat_buffer buffer() {
    if (spares.empty()) return {};
    // The largest, so that a small one kept from a text message is not grown
    // while a chunk's sits unused.
    auto largest = std::max_element(spares.begin(), spares.end(),
                                    [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    beast::flat_buffer b = std::move(*largest);
    spares.erase(largest);
    b.clear();
    return b;
  }
  void give_back(beast::flat_buffer&& b) {
    if (!resting && b.capacity() > 0 && b.capacity() <= kSpare && spares.size() < kQueued + 1)
      spares.push_back(std::move(b));
  }

  // The reader's lead over the session: it reads the next message only while
  // those read and not yet taken hold fewer than `read_ahead` bytes (or none),
  // and at most `kQueued` of them wait in the channel. Waiting for the session at
  // every chunk of an upload let the node's data sit in the socket while a
  // chunk was written; three 1 MiB chunks of lead keep it coming.
  static constexpr std::size_t kQueued = 4;
  // Called by the session for each message it takes.
  void took(const Message& m) {
    ahead -= m.data.size();
    taken.cancel();
  }
  // Called by the session once it has handled a text message: the reader goes on.
  void handled() {
    frame_pending = false;
    taken.cancel();
  }

  // While the node sends, the connection keeps its TLS buffers and the spare
  // message buffers from message to message; once it has sent nothing for
  // this long (neither a message nor a ping) they go, so an idle connection
  // holds neither.
  static constexpr auto kQuiet = std::chrono::seconds(1);
  // Called for each message read and each control frame (ping, pong, close)
  // of the node.
  void heard() {
    ++heard_count;
    if (resting) {
      resting = false;
      quiet.cancel();
    }
  }
  // Lets the buffers go. False while TLS keeps its own (records not yet read,
  // or part of one): the watch tries again after another quiet second.
  bool rest() {
    spares.clear();
    resting = true;
    return ws.release_buffers();
  }

  Wire ws;
  asio::experimental::channel<void(error_code, Event)> events;
  std::size_t read_ahead;
  std::size_t ahead = 0;                   // bytes of the messages read and not yet taken
  asio::steady_timer taken;                // the reader waits on it; cancelled when a message is taken
  std::vector<beast::flat_buffer> spares;  // reader and session share them on the strand
  bool admitted = false;                   // `welcome` sent: the handshake deadline no longer applies
  bool frame_pending = false;              // a text message read and not yet handled by the session
  asio::steady_timer quiet;                // the watch for a quiet node waits on it
  std::uint64_t heard_count = 0;           // messages and control frames so far
  bool resting = false;                    // buffers let go; the watch waits for the node
};

// A cut asked for from another thread (the listener evicting this connection
// for a newer one): done on the connection's strand, and only before `welcome`.
void cut_unadmitted(const std::weak_ptr<Connection>& w) {
  auto c = w.lock();
  if (!c) return;
  auto ex = c->ws.get_executor();
  asio::post(ex, [c = std::move(c)] {
    if (!c->admitted) c->cut();
  });
}

// How long an authenticated connection may stay silent at the TCP level
// (nothing acknowledged, no answer to a keep-alive probe) before it is taken
// for gone: about two minutes, as a node that went to sleep is found.
constexpr int keep_alive_idle_s = 60, keep_alive_interval_s = 10, keep_alive_probes = 6;

// TCP keep-alive on an authenticated connection: the kernel probes a quiet
// peer and ends the connection when it stops answering, and unacknowledged
// data does not wait for a vanished peer for longer than the same span.
void keep_alive(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(__APPLE__)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &keep_alive_idle_s, sizeof keep_alive_idle_s);
#else
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive_idle_s, sizeof keep_alive_idle_s);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive_interval_s, sizeof keep_alive_interval_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keep_alive_probes, sizeof keep_alive_probes);
#if defined(TCP_USER_TIMEOUT)
  unsigned int unacknowledged_ms = (keep_alive_idle_s + keep_alive_interval_s * keep_alive_probes) * 1000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
#endif
}

asio::awaitable<void> send(Wire& ws, const Frame& frame) {
  std::string text = write(frame);
  auto ec = co_await ws.write_text(text);
  if (ec) throw boost::system::system_error(ec);
}

// How much of a message the reader waits for before it takes a buffer for
// it: most frames whole.
constexpr std::size_t kMessageStart = 512;

asio::awaitable<void> read_messages(std::shared_ptr<Connection> c) {
  std::array<char, kMessageStart> start;
  for (;;) {
    while ((c->frame_pending || (c->ahead > 0 && c->ahead >= c->read_ahead)) && c->events.is_open()) {
      c->taken.expires_at(asio::steady_timer::time_point::max());
      co_await c->taken.async_wait(awaitable);
    }
    // The buffer is taken once the message has begun: a read that waits for
    // the node holds none, and the watch can let every spare go.
    auto [ec, n] = co_await c->ws.read_start(asio::buffer(start));
    Message m{c->ws.got_text(), {}};
    if (!ec) {
      m.data = c->buffer();
      m.data.commit(asio::buffer_copy(m.data.prepare(n), asio::buffer(start.data(), n)));
      if (!c->ws.message_done()) ec = co_await c->ws.read(m.data);
    }
    if (!ec) {
      c->ahead += m.data.size();
      c->frame_pending = m.text;
      c->heard();
    }
    Event event = ec ? Event(Ended{ec}) : Event(std::move(m));
    auto [closed] = co_await c->events.async_send(error_code{}, std::move(event), awaitable);
    if (ec || closed) co_return;
  }
}

asio::awaitable<void> forward_answers(std::shared_ptr<Connection> c, std::shared_ptr<Answers::Receiver> answers) {
  for (;;) {
    auto said = co_await answers->next();
    if (!said) co_return;
    auto [closed] = co_await c->events.async_send(error_code{}, Event(std::move(said)), awaitable);
    if (closed) co_return;
  }
}

// Lets the connection's buffers go once the node has sent nothing for
// `Connection::kQuiet`, then waits for its next message or ping; ends with
// the connection.
asio::awaitable<void> rest_when_quiet(std::shared_ptr<Connection> c) {
  while (c->events.is_open()) {
    const std::uint64_t seen = c->heard_count;
    c->quiet.expires_after(Connection::kQuiet);
    co_await c->quiet.async_wait(awaitable);
    if (!c->events.is_open()) co_return;
    if (c->heard_count != seen) continue;
    if (!c->rest()) continue;
    c->quiet.expires_at(asio::steady_timer::time_point::max());
    co_await c->quiet.async_wait(awaitable);
  }
}

// TLS, the upgrade and the signed handshake, within the deadline.
asio::awaitable<Admitted> handshake(const std::shared_ptr<Connection>& c, const Server& context) {
  asio::steady_timer deadline(c->ws.get_executor());
  deadline.expires_after(context.limits.handshake);
  deadline.async_wait([w = std::weak_ptr<Connection>(c)](error_code ec) {
    // Runs on the strand; a deadline that fired while `welcome` was being
    // written is already queued when the timer goes, and must not cut.
    if (auto c = w.lock(); c && !ec && !c->admitted) c->cut();
  });

  Wire& ws = c->ws;
  auto tls_failed = co_await ws.handshake();
  if (tls_failed) throw boost::system::system_error(tls_failed);
  ws.read_message_max(context.limits.auth_message);
  ws.auto_fragment(false);
  auto upgrade_failed = co_await ws.accept();
  if (upgrade_failed) throw boost::system::system_error(upgrade_failed);

  Bytes32 challenge{};
  system_random(challenge);
  co_await send(ws, Frame::Challenge{challenge});

  // The first text message must be the node's `auth`; other messages before it are skipped.
  beast::flat_buffer first;
  for (;;) {
    first.clear();
    auto ec = co_await ws.read(first);
    if (ec == websocket::error::closed) throw SessionError(std::string(texts::no_introduction));
    if (ec) throw boost::system::system_error(ec);
    if (ws.got_text()) break;
  }
  auto d = first.data();
  Admitted admitted = admit(context, challenge, {static_cast<const char*>(d.data()), d.size()});
  co_await send(ws, admitted.welcome);
  c->admitted = true;
  co_return admitted;
}

// Closes a session's answer receiver on every way out, which ends its forwarder.
struct ClosedOnExit {
  std::shared_ptr<Answers::Receiver> answers;
  ~ClosedOnExit() { answers->close(); }
};

asio::awaitable<void> run(std::shared_ptr<Connection> c, std::shared_ptr<const Server> context,
                          admission::Admission::Place place) {
  Admitted admitted = co_await handshake(c, *context);
  place.release();
  // Only an admitted node hears answers: a connection that never authenticates
  // costs the broadcast nothing.
  ClosedOnExit answers{context->answers->subscribe()};
  Wire& ws = c->ws;
  keep_alive(ws.socket());
  ws.read_message_max(context->limits.message);
  ws.enlarge();

  Session session(context, admitted.node);
  // Pings and pongs are answered inside the WebSocket layer; they are messages
  // of the node all the same: a revoked node is cut at the first of them, and
  // the buffers a ping brought back (TLS's, the pong's) go after a quiet second.
  ws.on_control([c = c.get(), trust = context->trust, key = admitted.node.key](bool close) {
    c->heard();
    if (!close && !trust->allows(key)) c->cut();
  });

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_messages(c), asio::detached);
  asio::co_spawn(ex, forward_answers(c, answers.answers), asio::detached);
  asio::co_spawn(ex, rest_when_quiet(c), asio::detached);

  for (;;) {
    auto [failed, event] = co_await c->events.async_receive(awaitable);
    if (failed) throw boost::system::system_error(failed);
    if (auto* m = std::get_if<Message>(&event)) {
      c->took(*m);
      const bool large = m->data.capacity() > Connection::kSpare;
      auto done_with_message = [&] {
        c->give_back(std::move(m->data));
        m->data = beast::flat_buffer();
      };
      if (m->text) {
        // A frame owns what it holds (a delivered payload its own text): the
        // message is let go before the frame is handled, so a large delivery
        // is not held twice while it is filed.
        Frame frame = session.frame(m->view());
        done_with_message();
        if (auto reply = co_await session.text(std::move(frame))) co_await send(ws, *reply);
      } else {
        co_await session.binary(m->view());
        done_with_message();
      }
      if (large) {
        // A message too large to keep as the spare buffer was freed: the
        // memory goes back to the system rather than staying with the
        // allocator.
        co_await common::blocking([] { common::memory::give_back(); });
      }
      if (m->text) c->handled();
    } else if (auto* said = std::get_if<std::shared_ptr<const Said>>(&event)) {
      if (auto frame = session.said(**said)) co_await send(ws, *frame);
    } else {
      error_code ec = std::get<Ended>(event).ec;
      if (ec == websocket::error::closed) co_return;  // the node closed the link
      throw boost::system::system_error(ec);
    }
  }
}

// The memory ended connections freed goes back to the system this long after
// the first of them ended, and again this long after the first to end after
// that: connections (most of a burst never authenticating) leave the
// allocator holding the fragments of their TLS and WebSocket state, which the
// end of a burst of any size gives back within about this long, and a long
// burst at most once per this long.
constexpr auto kGiveBackAfter = std::chrono::seconds(1);

asio::awaitable<void> connection(std::shared_ptr<Connection> c, std::shared_ptr<const Server> context,
                                 admission::Admission::Place place, std::shared_ptr<std::atomic<bool>> give_back_due) {
  try {
    co_await run(c, context, std::move(place));
  } catch (const std::exception&) {
    // Every failure ends the connection silently: the node is told nothing and
    // nothing is printed.
  }
  c->cut();
  c->events.close();
  c->taken.cancel();
  c->quiet.cancel();
  c.reset();
  if (give_back_due->exchange(true)) co_return;  // a give-back already waits
  // Long enough for the connection's helpers, woken above, to end and free
  // what they hold.
  asio::steady_timer wait(co_await asio::this_coro::executor, kGiveBackAfter);
  co_await wait.async_wait(awaitable);
  give_back_due->store(false);
  co_await common::blocking([] { common::memory::give_back(); });
}

// How long the listener waits when the process is out of descriptors.
constexpr auto exhausted_pause = std::chrono::milliseconds(100);

// What a failed accept means for the listener.
enum class AcceptError {
  Connection,  // belongs to the one connection being accepted: go on
  Exhausted,   // out of descriptors or memory for now: go on after a pause
  Broken,      // the listener itself is broken: end the loop
};

// Linux reports a new connection's pending network error at accept; a peer
// that reset before it was accepted, an interrupted call or a descriptor limit
// must not stop the daemon, or any host of the LAN could stop it.
AcceptError classify(const error_code& ec) {
  if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec == asio::error::would_block ||
      ec == asio::error::try_again || ec == asio::error::interrupted)
    return AcceptError::Connection;
  if (ec.category() != boost::system::system_category()) return AcceptError::Broken;
  switch (ec.value()) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return AcceptError::Connection;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptError::Exhausted;
    default: return AcceptError::Broken;
  }
}

// The strand a connection runs on. Over an io_context, its work is posted as
// the continuation of the current handler: a strand that goes on with the next
// handler of a connection (every TLS record of an upload) then stays on its
// thread instead of waking another one, which costs more than the work.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>())
    return asio::make_strand(asio::require(*io, asio::execution::relationship.continuation));
  return asio::make_strand(ex);
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Server> context) {
  common::child::close_on_exec(acceptor.native_handle());
  auto give_back_due = std::make_shared<std::atomic<bool>>(false);
  auto places = std::make_shared<admission::Admission>(std::max<std::size_t>(context->limits.unauthenticated, 1),
                                                       std::max<std::size_t>(context->limits.per_address, 1));
  for (;;) {
    asio::any_io_executor strand = connection_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, awaitable);
    if (ec) {
      auto kind = classify(ec);
      if (kind == AcceptError::Broken) throw boost::system::system_error(ec, "accept");
      common::out::err("соединение не принято: {}", ec.message());
      if (kind == AcceptError::Exhausted) {
        // The connection stays in the backlog; it is taken once a descriptor is free.
        asio::steady_timer pause(acceptor.get_executor(), exhausted_pause);
        co_await pause.async_wait(awaitable);
      }
      continue;
    }
    common::child::close_on_exec(socket.native_handle());
    // Each reply is written whole: without no-delay the last small segment of a
    // larger one waits for the node's delayed acknowledgement.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    error_code gone;
    auto peer = socket.remote_endpoint(gone);
    if (gone) continue;  // reset before it was looked at
    auto c = std::make_shared<Connection>(std::move(socket), *context->tls, context->limits.read_ahead);
    auto place = places->enter(peer.address().to_string(), [w = std::weak_ptr<Connection>(c)] { cut_unadmitted(w); });
    asio::co_spawn(strand, connection(std::move(c), context, std::move(place), give_back_due), asio::detached);
  }
}

}  // namespace duvovo_zazi::channel
