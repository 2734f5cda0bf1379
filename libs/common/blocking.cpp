#include "common/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/thread.hpp"

namespace common {

namespace {

namespace asio = boost::asio;

constexpr unsigned kMaxThreads = 512;
constexpr auto kIdleTime = std::chrono::seconds(10);

// Threads are detached; the pool object is never destroyed, so a thread that is
// just leaving after its last unlock never touches freed memory.
class Pool {
 public:
  void spawn(std::function<void()> work) {
    std::lock_guard g(m_);
    queue_.push_back(std::move(work));
    ++outstanding_;
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (threads_ < kMaxThreads) {
      thread::detach("blocking", [this] { loop(); });  // throws std::system_error when no thread can be made
      ++threads_;
    }
    // else: every thread is busy and the cap is reached; the work waits its turn.
  }

  void wait() {
    std::unique_lock l(m_);
    done_.wait(l, [&] { return outstanding_ == 0; });
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = wake_.wait_for(l, kIdleTime, [&] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      work();
      work = nullptr;  // what the work captured dies before it counts as done
      l.lock();
      if (--outstanding_ == 0) done_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  unsigned threads_ = 0;
  std::size_t outstanding_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

asio::awaitable<void> blocking_call(std::function<void()> work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, std::function<void()> work) {
        auto ex = asio::get_associated_executor(handler);
        // The pool holds copyable functions; the completion handler moves only.
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        pool().spawn([work = std::move(work), done, ex] {
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          // Resumes the coroutine on its own executor, never on the pool thread.
          // The failure moves along, so the pool thread holds no reference to
          // the exception once it is posted and never frees it after the
          // coroutine has read it.
          asio::post(ex, [done, failure = std::move(failure)] { std::move (*done)(failure); });
        });
      },
      asio::use_awaitable, std::move(work));
}

void wait_blocking() { pool().wait(); }

}  // namespace common
