// The asynchronous runtime of a process: one io_context served by one thread
// per processor core, beside the pool of blocking threads (blocking.hpp).
//
// Nothing of it exists until `block_on` is called, so a command that never
// awaits anything starts no thread at all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <stdexcept>

namespace common {

// The runtime's threads could not be started.
struct RuntimeBuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `body` to completion on a fresh io_context served by `threads` threads
// (0: one per processor core), the calling thread being one of them, and
// returns when the body has finished, rethrowing what it threw. Then the
// io_context stops: tasks the body spawned and left pending are abandoned at
// their next suspension point, after every piece of work already handed to the
// blocking pool has returned. An exception that escapes a handler the
// io_context runs is printed and ends only that handler. (A coroutine spawned
// with `asio::detached` keeps its exception to itself: catch inside it.)
void block_on(boost::asio::awaitable<void> body, unsigned threads = 0);

}  // namespace common
