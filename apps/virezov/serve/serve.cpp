// `virezov serve`: the daemon's start-up steps in their fixed order
// (serve/startup.cpp), then the accept loop. It never returns normally: a
// failed step ends the process with status 1 (launchd starts it again), as do
// the watchdog and a broken listener.
#include <exception>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "commands/commands.hpp"
#include "common/clock.hpp"
#include "common/error_text.hpp"
#include "common/out.hpp"
#include "duvovo_zazi/tls/tls.hpp"
#include "serve/daemon.hpp"
#include "serve/exit.hpp"
#include "serve/startup.hpp"
#include "serve/work.hpp"

namespace virezov {

namespace asio = boost::asio;
namespace channel = duvovo_zazi::channel;

namespace {

// A queue push for a `deliver` frame: queued, duplicate and replaced are all a
// success; the queue-full text or a write error goes back to the node. Runs on
// the blocking pool; the file text is made before the lock, so a large payload
// does not hold up the deliveries of other nodes. Items are stamped by the
// daemon's clock. The executor is nudged once the item is queued.
channel::Deliver on_deliver(std::shared_ptr<duvovo_zazi::queue::LockedQueue> queue, common::Clock& clock,
                            std::shared_ptr<Nudge> pushed) {
  return [queue, &clock, pushed](duvovo_zazi::queue::Item item) -> common::ErrorText {
    try {
      queue->push(std::move(item), clock.now());
      (*pushed)();
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
}

asio::awaitable<void> run_daemon(const Config& settings, const dedivu_duze::context::Context& resolved) {
  auto ex = co_await asio::this_coro::executor;
  auto daemon = std::make_shared<Daemon>(ex, settings, resolved);
  for (Step step : startup_steps()) co_await step(*daemon);

  auto context = std::make_shared<channel::Server>();
  context->tls = duvovo_zazi::tls::server_config(*daemon->identity);
  context->identity = daemon->identity;
  context->own = daemon->own;
  context->trust = daemon->trust;
  context->snapshots = daemon->snapshots;
  context->inbox = daemon->inbox;
  context->answers = daemon->answers;
  context->commands = std::move(daemon->commands);
  context->deliver = on_deliver(daemon->queue, daemon->clock, daemon->pushed);

  co_await channel::serve(*daemon->acceptor, context);
}

}  // namespace

awaitable<void> run(const Config& settings, const dedivu_duze::context::Context& context) {
  try {
    co_await run_daemon(settings, context);
  } catch (const std::exception& e) {
    common::out::err(common::out::error_report(e));
    leave(1);
  }
  leave(1);
}

}  // namespace virezov
