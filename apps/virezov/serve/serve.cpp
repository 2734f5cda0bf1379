// `virezov serve`: the daemon's start-up steps in their fixed order
// (serve/startup.cpp), then the accept loop. It never returns normally: a
// failed step ends the process with status 1 (launchd starts it again), as do
// the watchdog and a broken listener.
#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif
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
#ifdef __GLIBC__
  // Message buffers of large uploads come and go by the megabyte; under the
  // allocator's adaptive threshold they would stay in its arenas afterwards,
  // resident in an idle daemon. Blocks from 256 KiB up are mapped on their
  // own and go back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Each thread that allocates would otherwise get an arena of its own (up to
  // eight per core): every I/O thread a connection runs on, every blocking
  // thread that files an item, each keeping its free blocks and its own
  // fragments. Two arenas are enough for the few threads that allocate at
  // once here.
  ::mallopt(M_ARENA_MAX, 2);
#endif
  try {
    co_await run_daemon(settings, context);
  } catch (const std::exception& e) {
    common::out::err(common::out::error_report(e));
    leave(1);
  }
  leave(1);
}

}  // namespace virezov
