/*
 * A clock for tests whose time is `elapsed_` alone, guarded by `m_`. `now` and `steady` derive
 * from it, and only sleeps, `pass` and `advance` move it. In gated mode `sleep_for` queues a
 * ticket and blocks on `cv_` until `pass` or `open` removes that ticket. The test side uses the
 * same `cv_` to wait for sleeps to appear.
 */
#include "support/test_clock.hpp"

#include <algorithm>
#include <thread>

namespace testsupport {

TestClock::TestClock(Mode mode) : gated_(mode == Mode::Gated) {}

common::Clock::Wall TestClock::now() const {
  std::lock_guard g(m_);
  // Wall time is a fixed offset past the epoch plus elapsed_, cast to system_clock's resolution,
  // while steady time starts at zero.
  return Wall{} + std::chrono::hours(24 * 365 * 56) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

common::Clock::Mono TestClock::steady() const {
  std::lock_guard g(m_);
  return Mono{} + elapsed_;
}

void TestClock::sleep_for(Duration d) {
  std::unique_lock l(m_);
  if (!gated_) {
    l.unlock();
    // The real sleep is d divided by 20, so 2 s sleeps 100 ms; the lock is dropped meanwhile and
    // the clock then moves by the whole d.
    std::this_thread::sleep_for(d / kScale);
    l.lock();
    elapsed_ += d;
    return;
  }
  std::uint64_t ticket = ++tickets_;
  sleeping_.push_back({ticket, d});
  // The notify wakes pass, sleeping and pending waiters so they can see the new entry.
  cv_.notify_all();
  cv_.wait(l, [&] {
    return std::none_of(sleeping_.begin(), sleeping_.end(), [&](const Sleep& s) { return s.ticket == ticket; });
  });
}

bool TestClock::pass(Duration d, std::chrono::milliseconds wait) {
  std::unique_lock l(m_);
  auto of_d = [&] {
    // Entries are appended at the back, so find_if yields the oldest sleep of d.
    return std::find_if(sleeping_.begin(), sleeping_.end(), [&](const Sleep& s) { return s.d == d; });
  };
  if (!cv_.wait_for(l, wait, [&] { return of_d() != sleeping_.end(); })) return false;
  // The search is repeated after waiting because the deque may have changed while the lock was
  // released.
  sleeping_.erase(of_d());
  elapsed_ += d;
  cv_.notify_all();
  return true;
}

bool TestClock::sleeping(Duration d, std::chrono::milliseconds wait) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, wait, [&] {
    return std::any_of(sleeping_.begin(), sleeping_.end(), [&](const Sleep& s) { return s.d == d; });
  });
}

std::vector<common::Clock::Duration> TestClock::pending(std::size_t count, std::chrono::milliseconds wait) {
  std::unique_lock l(m_);
  cv_.wait_for(l, wait, [&] { return sleeping_.size() >= count; });
  std::vector<Duration> out;
  for (const auto& s : sleeping_) out.push_back(s.d);
  return out;
}

void TestClock::advance(Duration d) {
  std::lock_guard g(m_);
  elapsed_ += d;
}

void TestClock::open() {
  std::lock_guard g(m_);
  gated_ = false;
  sleeping_.clear();
  cv_.notify_all();
}

}  // namespace testsupport
