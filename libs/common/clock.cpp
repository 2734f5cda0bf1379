/*
 * Provides the real clock, one static SystemClock that forwards to the standard clocks, and
 * ManualClock. ManualClock derives both of its readings from one elapsed total kept under a mutex,
 * and it also counts sleeps alone.
 */
#include "common/clock.hpp"

#include <thread>

namespace common {

namespace {
class SystemClock final : public Clock {
 public:
  Wall now() const override { return std::chrono::system_clock::now(); }
  Mono steady() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& Clock::system() {
  // A function-local static is built once on first use, with thread-safe initialization, and is
  // shared by every caller.
  static SystemClock c;
  return c;
}

ManualClock::ManualClock(Wall start) : wall_(start) {}

Clock::Wall ManualClock::now() const {
  std::lock_guard g(m_);
  // elapsed_ is a steady_clock duration, so it is cast to system_clock's duration before it is
  // added.
  return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

Clock::Mono ManualClock::steady() const {
  std::lock_guard g(m_);
  // Starts at the steady epoch, so steady() is the total advanced and slept.
  return Mono{} + elapsed_;
}

void ManualClock::sleep_for(Duration d) {
  std::lock_guard g(m_);
  elapsed_ += d;
  slept_ += d;
}

void ManualClock::advance(Duration d) {
  std::lock_guard g(m_);
  elapsed_ += d;
}

Clock::Duration ManualClock::slept() const {
  std::lock_guard g(m_);
  return slept_;
}

}  // namespace common
