// Sleeping in the daemon's loops through the time seam: a real clock waits on
// a timer without holding a thread; a driven clock advances at once and the
// loop only yields, so tests run the loops' periods in no time.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"

namespace virezov {

boost::asio::awaitable<void> sleep_for(common::Clock& clock, common::Clock::Duration d);

}  // namespace virezov
