// The work executor: the one task of `serve` that drains the work queue, head
// first. It runs the handler for the head item's kind on the blocking pool
// under a one-hour limit, then removes the item (done) or counts an attempt and
// pauses 5 s (not done, a fault, or the time-out). While the queue is empty it
// looks again every 500 ms, or as soon as a push nudges it.
//
// The kinds come from the libraries' own tables (common/work.hpp says how to
// add one); the daemon joins them in serve/kinds.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/work.hpp"
#include "duvovo_zazi/channel/channel.hpp"
#include "duvovo_zazi/queue/queue.hpp"

namespace virezov {

// Sends one answer for the item being worked on.
using Send = std::function<void(duvovo_zazi::channel::Said)>;
// The executor's table: every kind's handler by its name.
using Handlers = std::map<std::string, common::work::Handler, std::less<>>;

// The tables joined into one. A kind named by two tables is a fault of the
// build, not of the input: it throws std::logic_error at start.
Handlers join(const std::vector<common::work::Kinds>& tables);

// Runs the handler for the item's kind, its answers sent through `send` with
// the item's id; an unknown kind prints "нечем обработать: {kind} ({id})" and
// is done.
bool dispatch(const Handlers& handlers, const duvovo_zazi::queue::Item& item, const Send& send);

// Tells the executor that an item was pushed, from any thread. Without it an
// executor that found the queue empty sleeps out its 500 ms, and every item a
// node delivers meanwhile waits in memory with its payload: a run of large
// deliveries would be held several at a time.
class Nudge {
 public:
  void operator()();

 private:
  friend boost::asio::awaitable<void> work(std::shared_ptr<duvovo_zazi::queue::LockedQueue>, Send, Handlers,
                                           common::Clock&, std::chrono::seconds, std::shared_ptr<Nudge>);
  // Whether a nudge came since the last call.
  bool take();
  void on_nudge(std::function<void()> wake);

  std::mutex m_;
  bool nudged_ = false;
  std::function<void()> wake_;
};

// Runs for ever; spawn it on a strand. `send` puts answers on the broadcast;
// `nudge`, when given, wakes an executor that waits for the queue.
boost::asio::awaitable<void> work(std::shared_ptr<duvovo_zazi::queue::LockedQueue> queue, Send send, Handlers handlers,
                                  common::Clock& clock, std::chrono::seconds limit = std::chrono::seconds(3600),
                                  std::shared_ptr<Nudge> nudge = nullptr);

}  // namespace virezov
