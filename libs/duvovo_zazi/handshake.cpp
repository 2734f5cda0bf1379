#include "duvovo_zazi/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace duvovo_zazi::handshake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<beast::tcp_stream>;

namespace {

// The next text frame, skipping binary ones (pings and pongs Beast answers itself).
asio::awaitable<std::string> receive(Socket& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
      throw std::runtime_error("сопряжение оборвалось на полуслове");
    if (ec) throw boost::system::system_error(ec);
    if (ws.got_text()) co_return beast::buffers_to_string(buffer.data());
  }
}

asio::awaitable<void> send(Socket& ws, const common::json::OrderedJson& message) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(common::json::compact(message)), asio::use_awaitable);
}

}  // namespace

asio::awaitable<pair::Device> serve_one(tcp::socket socket, pair::Host& host, Clock::time_point limit) {
  Socket ws(std::move(socket));
  // Every read and write of this connection fails once the limit has passed.
  beast::get_lowest_layer(ws).expires_at(limit);
  co_await ws.async_accept(asio::use_awaitable);

  auto hello = pair::Hello::parse(co_await receive(ws));
  auto [mine, confirm] = host.greet(hello, Clock::now());
  co_await send(ws, mine.to_json());
  co_await send(ws, confirm.to_json());

  auto theirs = pair::Confirm::parse(co_await receive(ws));
  pair::Device node = host.accept(theirs, Clock::now());
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return node;
}

asio::awaitable<pair::Device> accept(tcp::acceptor listener, pair::Host host, Clock::duration per_connection) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto now = Clock::now();
    if (now >= host.deadline()) throw pair::PairError::expired();

    // The accept's outcome is taken as a value, so that a failed accept ends
    // the wait at once (as the system's error) instead of the code's expiry.
    asio::steady_timer timer(executor, host.deadline());
    constexpr auto outcome = asio::as_tuple(asio::use_awaitable);
    auto first = co_await (listener.async_accept(outcome) || timer.async_wait(outcome));
    if (first.index() == 1) throw pair::PairError::expired();
    auto [failed, socket] = std::move(std::get<0>(first));
    if (failed) throw boost::system::system_error(failed, "accept");

    auto limit = std::min(host.deadline(), Clock::now() + per_connection);
    try {
      co_return co_await serve_one(std::move(socket), host, limit);
    } catch (const pair::PairError& e) {
      if (e.kind() == pair::PairError::Kind::Exhausted) throw;
    } catch (const std::exception&) {
      // A failed connection costs nothing but itself; the next one may try.
    }
  }
}

}  // namespace duvovo_zazi::handshake
