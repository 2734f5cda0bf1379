// A clock for tests of loops that sleep: time moves only by what sleeps and the
// test make it move.
//
// Gated (the default): every sleep_for waits until the test lets it pass with
// `pass`, which moves the clock by the slept time, so a test can look at the
// state a loop left before each of its pauses and knows every pause it asked
// for. Scaled (or gated, then `open`): a sleep takes a twentieth of its time for
// real and moves the clock by all of it, for code that polls something outside
// (a process that has to end) and must give it a little real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.hpp"

namespace testsupport {

class TestClock final : public common::Clock {
 public:
  enum class Mode { Gated, Scaled };
  static constexpr int kScale = 20;

  explicit TestClock(Mode mode = Mode::Gated);
  Wall now() const override;
  Mono steady() const override;
  void sleep_for(Duration d) override;
  bool driven() const override { return true; }

  // Waits up to `wait` of real time for a pending sleep of `d`, lets the oldest
  // such pass and moves the clock by `d`; false when none came.
  bool pass(Duration d, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Waits up to `wait` of real time until a sleep of `d` is pending.
  bool sleeping(Duration d, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // The pending sleeps, oldest first, after waiting up to `wait` for there to be
  // at least `count` of them.
  std::vector<Duration> pending(std::size_t count = 0, std::chrono::milliseconds wait = std::chrono::seconds(30));
  void advance(Duration d);
  // From now on sleeps are scaled; those pending pass at once.
  void open();

 private:
  struct Sleep {
    std::uint64_t ticket;
    Duration d;
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool gated_;
  Duration elapsed_{};
  std::uint64_t tickets_ = 0;
  std::deque<Sleep> sleeping_;
};

}  // namespace testsupport
