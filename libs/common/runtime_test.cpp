/*
 * Tests of `block_on` and the blocking pool. The body runs on an I/O thread and its exception
 * comes back through `block_on`, while blocking work runs on pool threads and its result or
 * exception comes back to the awaiting coroutine on its executor. Pool threads are started as work
 * needs them and end when idle, and ending the runtime abandons pending tasks but waits for
 * blocking work. A handler that throws is reported on stderr while the runtime goes on.
 */
#include "common/runtime.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/blocking.hpp"

namespace common {
namespace common_runtime_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// `target` gives a null pointer when `ex` wraps any other executor type, so this is called only
// with executors of the io_context that `block_on` makes.
bool on_io_thread(const asio::any_io_executor& ex) {
  return ex.target<asio::io_context::executor_type>()->running_in_this_thread();
}

TEST(Runtime, BodyRunsOnTheRuntimeAndItsErrorComesBack) {
  auto main_thread = std::this_thread::get_id();
  bool ran = false;
  // With two threads, the calling thread serves the io_context beside one worker, and `block_on`
  // returns on it once the body has finished.
  block_on(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(on_io_thread(ex));
        ran = true;
      }(),
      2);
  EXPECT_TRUE(ran);
  EXPECT_EQ(std::this_thread::get_id(), main_thread);

  // The `co_return` makes the lambda a coroutine, so the throw happens inside the body on the
  // io_context and reaches the test only through `block_on`'s rethrow.
  EXPECT_THROW(block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("сломалось");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Blocking, ResultAndErrorComeBackOnTheAwaitingExecutor) {
  block_on(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::thread::id worker;
        // `worker` is written on the pool thread and read only after the `co_await` has resumed
        // the coroutine.
        int v = co_await blocking([&] {
          worker = std::this_thread::get_id();
          EXPECT_FALSE(on_io_thread(ex));
          return 42;
        });
        EXPECT_EQ(v, 42);
        EXPECT_TRUE(on_io_thread(ex));
        EXPECT_NE(worker, std::this_thread::get_id());

        std::string text = co_await blocking([] { return std::string("текст"); });
        EXPECT_EQ(text, "текст");

        try {
          // The exception is thrown on a pool thread and rethrown here, after the coroutine is
          // back on its I/O thread, as the check after the catch shows.
          co_await blocking([] { throw std::invalid_argument("плохо"); });
          ADD_FAILURE() << "the error must reach the coroutine";
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "плохо");
        }
        EXPECT_TRUE(on_io_thread(ex));
      }(),
      1);
}

TEST(Blocking, LongWorkNeverQueuesBehindOtherLongWork) {
  // Sixteen pieces of work that can only finish together: a fixed pool smaller
  // than that would never get there.
  constexpr int kPieces = 16;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  std::atomic<int> finished{0};
  block_on(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A timer that never expires serves as an event: `cancel` ends the wait with an aborted
        // error, which `redirect_error` puts into `ec` instead of throwing.
        asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
        for (int k = 0; k < kPieces; ++k) {
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                co_await blocking([&] {
                  std::unique_lock l(m);
                  ++arrived;
                  cv.notify_all();
                  // The 20-second bound ends the test instead of hanging it if the pool cannot run
                  // all sixteen pieces at once; only the pieces that saw all of them arrive count
                  // in `met`.
                  if (cv.wait_for(l, 20s, [&] { return arrived == kPieces; })) ++met;
                });
                // The last piece to finish wakes the body, so the body returns only after every
                // piece has run.
                if (++finished == kPieces) all_done.cancel();
              },
              asio::detached);
        }
        boost::system::error_code ec;
        co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }(),
      1);  // one I/O thread: the timer is not shared across threads
  EXPECT_EQ(met, kPieces);
}

// Work that comes now and then goes to the thread idle the shortest, so the
// threads a burst started can stay idle and end; a pool whose threads have all
// ended starts one again for the next work.
TEST(Blocking, ThreadsABurstStartedEndWhileWorkStillComesNowAndThen) {
  BlockingPool pool(200ms);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  for (int k = 0; k < 3; ++k) {
    pool.spawn([&] {
      std::unique_lock l(m);
      ++arrived;
      cv.notify_all();
      // Each piece waits for all three to arrive, so `wait` returns only if the pool has started
      // three threads.
      cv.wait(l, [&] { return arrived == 3; });
    });
  }
  pool.wait();
  EXPECT_EQ(pool.threads(), 3u);

  // One piece after another without a pause: handed to the idle threads in
  // turn, the three would never be idle long enough to end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::atomic<int> ran{0};
  // Each round hands out one piece and waits for it, until only one thread is left or ten seconds
  // have passed.
  while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    pool.spawn([&] { ++ran; });
    pool.wait();
  }
  EXPECT_EQ(pool.threads(), 1u) << ran << " pieces ran";

  while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Once the last idle thread has ended, the next `spawn` must start a thread again.
  ASSERT_EQ(pool.threads(), 0u);
  const int before = ran;
  pool.spawn([&] { ++ran; });
  pool.wait();
  EXPECT_EQ(ran, before + 1);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(Runtime, EndingAbandonsPendingTasksButWaitsForRunningBlockingWork) {
  // The sentinel is moved into the hour-long task, so `watch` expires only when that abandoned
  // task's frame is destroyed.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  std::atomic<bool> released{false};
  std::atomic<bool> blocking_done{false};
  block_on(
      [&, sentinel = std::move(sentinel)]() mutable -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A task that would wait an hour: abandoned when the body returns.
        asio::co_spawn(
            ex,
            [keep = std::move(sentinel)]() -> asio::awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor, 1h);
              co_await t.async_wait(asio::use_awaitable);
            },
            asio::detached);
        // Blocking work still running when the body returns: waited for.
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              co_await blocking([&] {
                while (!released) std::this_thread::yield();
                blocking_done = true;
              });
            },
            asio::detached);
        // The blocking work spins until this flag is set, so it is still able to run when the body
        // returns.
        released = true;
        co_return;
      }(),
      2);
  EXPECT_TRUE(blocking_done);
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, AnErrorEscapingAHandlerEndsOnlyThatHandler) {
  // The error is caught in `serve` and printed through `out::err`, so stderr gets exactly one
  // line.
  testing::internal::CaptureStderr();
  bool after = false;
  block_on(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The exception escapes `run` on the only I/O thread; `serve` calls `run` again, so the
        // timer still completes and the body resumes.
        asio::post(ex, [] { throw std::runtime_error("обработчик упал"); });
        asio::steady_timer t(ex, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        after = true;
      }(),
      1);
  EXPECT_TRUE(after);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a task failed: обработчик упал\n");
}

}  // namespace common_runtime_test
}  // namespace common
