// The start-up of `virezov serve`, as an ordered table of steps. Each step
// fills its part of the daemon object (serve/daemon.hpp) and spawns its tasks
// on `daemon.ex`; a step that throws ends the start-up, and the daemon exits
// with status 1 (launchd starts it again). After the last step the daemon
// accepts the nodes' connections.
//
// To add a step: write it in serve/startup.cpp (or in its own file, declared
// here) as `boost::asio::awaitable<void> step(Daemon&)`, add the fields it makes
// to `Daemon`, and put one line in the table of `startup_steps` at the place
// where what it needs is ready. A step does blocking work through
// common::blocking and a long-lived blocking loop on a thread from
// common::thread; it never blocks an I/O thread.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "serve/daemon.hpp"

namespace virezov {

using Step = boost::asio::awaitable<void> (*)(Daemon&);

// Every step, in the order they run.
std::span<const Step> startup_steps();

// Spawns a task of the daemon that should run for ever; when it ends by a
// fault, "{name}: {error}" goes to standard error.
void spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, const char* name);

}  // namespace virezov
