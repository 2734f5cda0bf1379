// The pool of blocking threads: where coroutines send work that would hold an
// I/O thread (curl calls, child processes, the agent's CLI, file scans).
//
//   auto body = co_await common::blocking([&] { return fetch(url); });
//
// `blocking` runs the function on a pool thread and resumes the awaiting
// coroutine on its own executor with the result, or rethrows there what the
// function threw. Work never queues behind other long work: when no pool thread
// is idle a new one is started (up to 512). The thread idle the shortest
// takes the next work, so that the others can stay idle and, after 10 s, end.
// No thread exists before the first call.
//
// Thread-safe. `wait_blocking` is for the end of the process: it waits until
// every piece of work handed to the pool has returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

// The form without a result; the templated `blocking` below builds on it.
boost::asio::awaitable<void> blocking_call(std::function<void()> work);

template <class F>
auto blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await blocking_call(std::function<void()>(std::move(work)));
  } else {
    std::optional<R> result;
    co_await blocking_call([&] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

// Blocks until no work handed to the pool is queued or running.
void wait_blocking();

// A pool of its own (the one behind `blocking` is made once and never ends).
// Work must not throw. Ending the pool ends its idle threads at once and the
// busy ones when their work is done; queued work still runs.
class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::steady_clock::duration idle);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  void spawn(std::function<void()> work);
  // Blocks until no work handed to the pool is queued or running.
  void wait();
  // Threads started and not yet ended.
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common
