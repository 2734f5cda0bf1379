#include "common/blocking.hpp"

#include <algorithm>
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
#include <vector>

#include "common/thread.hpp"

namespace common {

namespace {

namespace asio = boost::asio;

constexpr unsigned kMaxThreads = 512;
constexpr auto kIdleTime = std::chrono::seconds(10);

}  // namespace

// Threads are detached and share the state with the pool object, so a thread
// that is just leaving after its last unlock never touches freed memory.
struct BlockingPool::State {
  // An idle thread waiting for work of its own.
  struct Idle {
    std::condition_variable wake;
    std::function<void()> work;
  };

  explicit State(std::chrono::steady_clock::duration idle) : idle_time(idle) {}

  void loop(std::function<void()> work) {
    for (;;) {
      work();
      work = nullptr;  // what the work captured dies before it counts as done
      std::unique_lock l(m);
      if (--outstanding == 0) done.notify_all();
      if (!queue.empty()) {
        work = std::move(queue.front());
        queue.pop_front();
        continue;
      }
      if (closed) {
        --threads;
        return;
      }
      Idle me;
      idle.push_back(&me);
      me.wake.wait_for(l, idle_time, [&] { return me.work || closed; });
      if (!me.work) {
        // Ended by its idle time or by the pool's end: nobody hands it work any more.
        idle.erase(std::find(idle.begin(), idle.end(), &me));
        --threads;
        return;
      }
      work = std::move(me.work);
    }
  }

  const std::chrono::steady_clock::duration idle_time;
  std::mutex m;
  std::condition_variable done;
  std::deque<std::function<void()>> queue;
  // Idle threads, the one idle the longest first.
  std::vector<Idle*> idle;
  unsigned threads = 0;
  std::size_t outstanding = 0;
  bool closed = false;
};

BlockingPool::BlockingPool(std::chrono::steady_clock::duration idle) : state_(std::make_shared<State>(idle)) {}

BlockingPool::~BlockingPool() {
  std::lock_guard g(state_->m);
  state_->closed = true;
  for (State::Idle* t : state_->idle) t->wake.notify_one();
}

void BlockingPool::spawn(std::function<void()> work) {
  State& s = *state_;
  std::lock_guard g(s.m);
  if (!s.idle.empty()) {
    // The thread that went idle last takes it, so work that comes now and
    // then keeps one thread busy, and the others stay idle and end: every
    // thread keeps blocks the allocator cannot give back while it lives.
    State::Idle* t = s.idle.back();
    s.idle.pop_back();
    t->work = std::move(work);
    t->wake.notify_one();
  } else if (s.threads < kMaxThreads) {
    // throws std::system_error when no thread can be made; the work is then not taken
    thread::detach("blocking", [state = state_, work = std::move(work)]() mutable { state->loop(std::move(work)); });
    ++s.threads;
  } else {
    // Every thread is busy and the cap is reached; the work waits its turn.
    s.queue.push_back(std::move(work));
  }
  ++s.outstanding;
}

void BlockingPool::wait() {
  std::unique_lock l(state_->m);
  state_->done.wait(l, [&] { return state_->outstanding == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard g(state_->m);
  return state_->threads;
}

namespace {

BlockingPool& pool() {
  static BlockingPool* p = new BlockingPool(kIdleTime);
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
