// The time seam. Long intervals (back-offs, polls, grace periods, deadlines) are
// waited through a Clock so tests can drive them; the constants stay in the code
// that uses them. `system()` is the real clock; `ManualClock` moves only when a
// test advances it or when somebody sleeps on it (a sleep advances it at once).
#pragma once

#include <chrono>
#include <mutex>

namespace common {

class Clock {
 public:
  using Wall = std::chrono::system_clock::time_point;
  using Mono = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Wall now() const = 0;     // calendar time
  virtual Mono steady() const = 0;  // for intervals and deadlines
  virtual void sleep_for(Duration d) = 0;
  // True when sleeps pass at once (a driven clock); async loops then only yield.
  virtual bool driven() const { return false; }

  static Clock& system();
};

// A clock that tests drive: `sleep_for` advances it by the slept time without
// waiting; `advance` moves it from outside.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Wall start = Wall{} + std::chrono::hours(24 * 365 * 56));
  Wall now() const override;
  Mono steady() const override;
  void sleep_for(Duration d) override;
  bool driven() const override { return true; }
  void advance(Duration d);
  Duration slept() const;  // total of every sleep_for so far

 private:
  mutable std::mutex m_;
  Wall wall_;
  Duration elapsed_{};
  Duration slept_{};
};

}  // namespace common
