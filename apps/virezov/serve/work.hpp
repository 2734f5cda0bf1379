// The work executor: the one task of `serve` that drains the work queue, head
// first. It runs the handler for the head item's kind on the blocking pool
// under a one-hour limit, then removes the item (done) or counts an attempt and
// pauses 5 s (not done, a fault, or the time-out). It polls every 500 ms while
// the queue is empty.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ambrel_brain/agent.hpp"
#include "common/clock.hpp"
#include "serve/daemon.hpp"

namespace virezov {

// Sends one answer for the item being worked on.
using Send = std::function<void(duvovo_zazi::channel::Said)>;
// A work kind's handler: true when the item is done.
using Handler = std::function<bool(const duvovo_zazi::queue::Item&, const Send&)>;
using Handlers = std::map<std::string, Handler, std::less<>>;

// The handlers of every work kind this build has; "agent.message" asks `agent`,
// one client for the executor's life; the meeting handlers get `settings`, the
// daemon's record as loaded at start.
Handlers work_kinds(std::shared_ptr<ambrel_brain::agent::Agent> agent,
                    dedivu_duze::config::Config settings = dedivu_duze::config::Config::defaults());

// Runs the handler for the item's kind; an unknown kind prints
// "нечем обработать: {kind} ({id})" and is done.
bool dispatch(const Handlers& handlers, const duvovo_zazi::queue::Item& item, const Send& send);

// Runs for ever; spawn it on a strand. `send` puts answers on the broadcast.
boost::asio::awaitable<void> work(std::shared_ptr<SharedQueue> queue, Send send, Handlers handlers, common::Clock& clock,
                                  std::chrono::seconds limit = std::chrono::seconds(3600));

}  // namespace virezov
