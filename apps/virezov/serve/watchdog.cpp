#include "serve/watchdog.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/child.hpp"
#include "common/out.hpp"
#include "loops.hpp"

namespace virezov {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Whether a connection to 127.0.0.1:port opens within 10 s; it is closed at once.
// The connect's outcome is taken as a value: a refused connection ends the
// check at once instead of waiting out the limit.
asio::awaitable<bool> reachable(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::ip::tcp::socket socket(ex, target.protocol());
  common::child::close_on_exec(socket.native_handle());
  asio::steady_timer limit(ex, 10s);
  constexpr auto outcome = asio::as_tuple(asio::use_awaitable);
  auto first = co_await (socket.async_connect(target, outcome) || limit.async_wait(outcome));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

}  // namespace

asio::awaitable<void> watchdog(std::uint16_t port, common::Clock& clock, std::function<void()> restart) {
  std::uint32_t misses = 0;
  for (;;) {
    co_await sleep_for(clock, 60s);
    if (co_await reachable(port)) {
      misses = 0;
      continue;
    }
    ++misses;
    common::out::line("сторож: мозг не принимает соединения ({} из 3)", misses);
    if (misses >= 3) {
      common::out::line("сторож: перезапускаюсь, приём соединений встал");
      restart();
      co_return;
    }
  }
}

}  // namespace virezov
