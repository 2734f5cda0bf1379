/*
 * Wraps an accepted TCP socket in a WebSocket stream and runs one pairing exchange over it:
 * upgrade, the node's Hello, this host's two answers, then the node's Confirm, which yields the
 * accepted device. serve_one runs that exchange on a Connection that lives only for the call.
 */
#include "duvovo_zazi/handshake_exchange.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "duvovo_zazi/handshake.hpp"
#include "duvovo_zazi/handshake_socket.hpp"

namespace duvovo_zazi::handshake {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

Connection::Connection(tcp::socket socket) : ws_(std::make_unique<Ws>(std::move(socket))) {}
Connection::~Connection() = default;

asio::awaitable<pair::Device> Connection::exchange(pair::Host& host, Clock::time_point limit) {
  Socket& ws = ws_->stream;
  // Every read and write of this connection fails once the limit has passed.
  beast::get_lowest_layer(ws).expires_at(limit);
  co_await upgrade(ws);

  auto hello = pair::Hello::parse(co_await receive(ws));
  // Both of this host's messages go out before the node's Confirm is read.
  auto [mine, confirm] = host.greet(hello, Clock::now());
  co_await send(ws, mine.to_json());
  co_await send(ws, confirm.to_json());

  auto theirs = pair::Confirm::parse(co_await receive(ws));
  pair::Device node = host.accept(theirs, Clock::now());
  // A failed shutdown is ignored: the node is already accepted and is returned all the same.
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return node;
}

void Connection::close() { beast::get_lowest_layer(ws_->stream).close(); }

// The Connection, and with it the stream, goes when this coroutine returns, whether the exchange
// succeeded or threw.
asio::awaitable<pair::Device> serve_one(tcp::socket socket, pair::Host& host, Clock::time_point limit) {
  Connection connection(std::move(socket));
  co_return co_await connection.exchange(host, limit);
}

}  // namespace duvovo_zazi::handshake
