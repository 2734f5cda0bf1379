#include "loops.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace virezov {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(common::Clock& clock, common::Clock::Duration d) {
  auto ex = co_await asio::this_coro::executor;
  if (clock.driven()) {
    clock.sleep_for(d);
    co_await asio::post(ex, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace virezov
