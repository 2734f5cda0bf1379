// Control actions a node sends as {id, action}: "job:<id>" with on, off or run,
// or a component id with start, stop, restart or install. The callback only
// checks the request and starts the action as a task of its own; the outcome
// shows in the snapshots and in the daemon's printed lines, never on the link.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dedivu_duze/components/supervisor.hpp"
#include "duvovo_zazi/channel/channel.hpp"
#include "jobs/store.hpp"

namespace virezov {

// Runs a component action (start, stop, restart, install) to its end and
// prints its outcome line; blocks. The daemon's is the supervisor's
// `component_action`.
using ComponentAct = std::function<void(const std::string& action, const std::string& id)>;
// The supervisor's `component_action` on `supervisor`.
ComponentAct supervisor_actions(std::shared_ptr<dedivu_duze::supervisor::Supervisor> supervisor);

// The `commands` callback. Accepted actions start on `ex` (their blocking
// parts on the blocking pool) and the callback returns at once.
duvovo_zazi::channel::Commands commands(boost::asio::any_io_executor ex, std::vector<std::string> component_ids,
                                        std::shared_ptr<SharedJobs> jobs,
                                        std::shared_ptr<duvovo_zazi::channel::Snapshots> snapshots, ComponentAct act,
                                        RunJob run);

}  // namespace virezov
