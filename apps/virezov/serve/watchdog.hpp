// The daemon's watchdog: once a minute it opens a TCP connection to its own
// link port (10 s limit) and closes it at once; after three misses in a row it
// prints why and ends the process through `restart` (status 1 in the daemon).
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"

namespace virezov {

boost::asio::awaitable<void> watchdog(std::uint16_t port, common::Clock& clock, std::function<void()> restart);

}  // namespace virezov
