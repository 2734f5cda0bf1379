// The job scheduler of `serve`: once a minute (the first check a minute after
// it starts) it reads the local wall-clock time, takes the ids of the jobs
// that are due then and runs them one after another, each to its end; the
// next minute's wait starts when the last run has ended. The "jobs" snapshot
// is published once per pass, and the store saved once at its end unless a
// run that acted outside the daemon saved it already. The local zone is
// looked up again at every check (TZ, else the system's, else UTC).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "jobs/run.hpp"

namespace virezov {

// Never returns; sleeps on the runner's clock.
boost::asio::awaitable<void> schedule(std::shared_ptr<const JobRunner> runner);

}  // namespace virezov
