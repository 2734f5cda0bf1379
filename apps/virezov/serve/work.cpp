#include "serve/work.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.hpp"
#include "common/memory.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "loops.hpp"

namespace virezov {

namespace asio = boost::asio;
using duvovo_zazi::channel::Said;
using duvovo_zazi::queue::Item;
using namespace std::chrono_literals;

Handlers join(const std::vector<common::work::Kinds>& tables) {
  Handlers joined;
  for (const auto& table : tables)
    for (const auto& kind : table)
      if (!joined.emplace(kind.name, kind.handler).second)
        throw std::logic_error("work kind named twice: " + kind.name);
  return joined;
}

bool dispatch(const Handlers& handlers, const Item& item, const Send& send) {
  auto it = handlers.find(item.kind);
  if (it == handlers.end()) {
    // Kind and id are the node's texts: a line break in them must not forge a line.
    common::out::line("нечем обработать: {} ({})", common::unicode::printable(item.kind),
                      common::unicode::printable(item.id));
    return true;
  }
  // The payload becomes a value only here, for the handler that needs it.
  const common::json::Json payload = item.payload.value();
  const common::work::Task task{item.id, item.kind, payload, item.attempts};
  return it->second(task, [&](std::string_view text, bool final) {
    send(Said{final ? Said::Kind::Final : Said::Kind::Part, item.id, std::string(text)});
  });
}

void Nudge::operator()() {
  std::function<void()> wake;
  {
    std::lock_guard g(m_);
    nudged_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool Nudge::take() {
  std::lock_guard g(m_);
  return std::exchange(nudged_, false);
}

void Nudge::on_nudge(std::function<void()> wake) {
  std::lock_guard g(m_);
  wake_ = std::move(wake);
}

asio::awaitable<void> work(std::shared_ptr<duvovo_zazi::queue::LockedQueue> queue, Send send, Handlers handlers,
                           common::Clock& clock, std::chrono::seconds limit, std::shared_ptr<Nudge> nudge) {
  // Runs on a strand: the handler's completion and the deadline meet on one timer.
  auto ex = co_await asio::this_coro::executor;
  // The wait for an empty queue, cut short by a nudge: the nudge posts the
  // cancel to this strand, so one that comes before the wait begins is seen
  // by `take` or cancels the wait once it has begun.
  auto idle = std::make_shared<asio::steady_timer>(ex);
  struct Unhook {
    std::shared_ptr<Nudge> nudge;
    ~Unhook() {
      if (nudge) nudge->on_nudge(nullptr);
    }
  } unhook{clock.driven() ? nullptr : nudge};
  if (unhook.nudge)
    unhook.nudge->on_nudge([ex, w = std::weak_ptr<asio::steady_timer>(idle)] {
      asio::post(ex, [w] {
        if (auto t = w.lock()) t->cancel();
      });
    });
  auto shared_handlers = std::make_shared<const Handlers>(std::move(handlers));
  // Items whose handler outlived its limit and still runs: not started again
  // until that run has ended, so a paid item never runs twice at once.
  auto running = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();

  for (;;) {
    // The queue's lock is a blocking mutex that a delivery holds across a file
    // write: taken on the blocking pool, never on this I/O thread.
    std::optional<Item> head = co_await common::blocking([&] { return queue->front(); });
    if (!head) {
      if (!unhook.nudge) {
        co_await sleep_for(clock, 500ms);
      } else if (!unhook.nudge->take()) {
        idle->expires_after(500ms);
        boost::system::error_code ec;
        co_await idle->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    bool busy;
    {
      std::lock_guard g(running->first);
      busy = !running->second.insert(head->id).second;
    }
    if (busy) {
      // Its first run goes on: no new attempt is made, so none is counted.
      co_await sleep_for(clock, 5s);
      continue;
    }
    // One copy of the item for the run and for what follows it: a large
    // payload is not held twice.
    auto item = std::make_shared<const Item>(std::move(*head));
    head.reset();
    bool done = false;
    {
      struct Run {
        explicit Run(asio::any_io_executor ex) : finished(ex) {}
        asio::steady_timer finished;
        std::optional<bool> outcome;
      };
      auto run = std::make_shared<Run>(ex);
      run->finished.expires_after(limit);
      asio::co_spawn(
          ex,
          [run, running, shared_handlers, send, item]() -> asio::awaitable<void> {
            bool ok = false;
            try {
              ok = co_await common::blocking([&] { return dispatch(*shared_handlers, *item, send); });
            } catch (const std::exception&) {
              // A fault of the handler counts as not done, like a `false`.
            }
            {
              std::lock_guard g(running->first);
              running->second.erase(item->id);
            }
            run->outcome = ok;
            run->finished.cancel();
          },
          asio::detached);
      boost::system::error_code ec;
      co_await run->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (run->outcome) {
        done = *run->outcome;
      } else {
        common::out::line("задача висит больше часа — откладываю");
      }
    }
    const bool large = item->payload.text().size() > common::memory::kLarge;
    co_await common::blocking([&] {
      try {
        if (done) queue->ack(item->id);
        else queue->retry(Item(*item));
      } catch (const std::exception&) {
        // The item stays as it was; the loop goes on.
      }
      item.reset();
      // The queue has drained, or a large item has left it: what its items
      // and their handlers freed goes back to the system instead of staying
      // in the allocator's arenas, so the idle daemon is as small after a
      // large delivery as before it.
      if (done && (queue->size() == 0 || large)) common::memory::give_back();
    });
    if (!done) co_await sleep_for(clock, 5s);
  }
}

}  // namespace virezov
