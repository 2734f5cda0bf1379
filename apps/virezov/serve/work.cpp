#include "serve/work.hpp"

#include <mutex>
#include <chrono>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrel_brain/settings_items.hpp"
#include "common/blocking.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/dashboards/dashboards.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "serve/loops.hpp"
#include "telegram/guest.hpp"
#include "work/agent.hpp"
#include "work/meeting.hpp"

namespace virezov {

namespace asio = boost::asio;
using duvovo_zazi::channel::Said;
using duvovo_zazi::queue::Item;
using namespace std::chrono_literals;

namespace {

// A handler that answers once with a final text and is always done.
Handler answering(std::function<std::string(const common::json::Json&)> answer) {
  return [answer = std::move(answer)](const Item& item, const Send& send) {
    send(Said{Said::Kind::Final, item.id, answer(item.payload)});
    return true;
  };
}

}  // namespace

Handlers work_kinds(std::shared_ptr<ambrel_brain::agent::Agent> agent, dedivu_duze::config::Config settings) {
  Handlers h;
  h["agent.message"] = [agent](const Item& item, const Send& send) {
    return ask(*agent, item, [&send](std::string_view id, std::string_view text, bool final) {
      send(Said{final ? Said::Kind::Final : Said::Kind::Part, std::string(id), std::string(text)});
    });
  };
  h["proxy.set"] = answering(dedivu_duze::net::keep_proxy);
  h["dashboard.read"] = answering(dedivu_duze::dashboards::read_answer);
  h["dashboard.forget"] = answering(dedivu_duze::dashboards::forget_answer);
  h["models.set"] = answering(ambrel_brain::settings::keep_models);
  h["secret.set"] = answering(ambrel_brain::settings::keep_secret);
  h["telegram.allow"] = answering(ambrel_brain::settings::keep_allowed);
  h["guests.set"] = answering([](const common::json::Json& payload) {
    return keep_guests(payload, dedivu_duze::config::path());
  });
  auto config = std::make_shared<const dedivu_duze::config::Config>(std::move(settings));
  auto meeting = [config](bool (*handler)(const dedivu_duze::config::Config&, const Item&, const Answer&)) {
    return [config, handler](const Item& item, const Send& send) {
      return handler(*config, item, [&send](std::string_view id, std::string_view text) {
        send(Said{Said::Kind::Final, std::string(id), std::string(text)});
      });
    };
  };
  h["transcribe"] = meeting(transcribe);
  h["meeting.remember"] = meeting(remember);
  return h;
}

bool dispatch(const Handlers& handlers, const Item& item, const Send& send) {
  auto it = handlers.find(item.kind);
  if (it == handlers.end()) {
    // Kind and id are the node's texts: a line break in them must not forge a line.
    common::out::line("нечем обработать: {} ({})", common::unicode::printable(item.kind),
                      common::unicode::printable(item.id));
    return true;
  }
  return it->second(item, send);
}

asio::awaitable<void> work(std::shared_ptr<SharedQueue> queue, Send send, Handlers handlers, common::Clock& clock,
                           std::chrono::seconds limit) {
  // Runs on a strand: the handler's completion and the deadline meet on one timer.
  auto ex = co_await asio::this_coro::executor;
  auto shared_handlers = std::make_shared<const Handlers>(std::move(handlers));
  // Items whose handler outlived its limit and still runs: not started again
  // until that run has ended, so a paid item never runs twice at once.
  auto running = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();

  for (;;) {
    // The queue's lock is a blocking mutex that a delivery holds across a file
    // write: taken on the blocking pool, never on this I/O thread.
    std::optional<Item> head = co_await common::blocking([&] {
      std::lock_guard g(queue->lock);
      const Item* front = queue->queue.front();
      return front ? std::optional<Item>(*front) : std::nullopt;
    });
    if (!head) {
      co_await sleep_for(clock, 500ms);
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
          [run, running, shared_handlers, send, item = *head]() -> asio::awaitable<void> {
            bool ok = false;
            try {
              ok = co_await common::blocking([&] { return dispatch(*shared_handlers, item, send); });
            } catch (const std::exception&) {
              // A fault of the handler counts as not done, like a `false`.
            }
            {
              std::lock_guard g(running->first);
              running->second.erase(item.id);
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
    co_await common::blocking([&] {
      try {
        if (done) {
          std::lock_guard g(queue->lock);
          queue->queue.ack(head->id);
        } else {
          auto ready = duvovo_zazi::queue::prepare(std::move(*head));
          std::lock_guard g(queue->lock);
          queue->queue.retry(ready);
        }
      } catch (const std::exception&) {
        // The item stays as it was; the loop goes on.
      }
    });
    if (!done) co_await sleep_for(clock, 5s);
  }
}

}  // namespace virezov
