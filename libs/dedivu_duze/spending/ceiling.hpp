// Task ceilings and the reservation that every paid fal submission goes through.
//
// A piece of work the system does on its own (a guest job, a comparison run, a
// reel shoot, a hero casting) opens a ceiling on its thread with
// `Задача::начать` and keeps the guard for as long as the work runs. Every fal
// submission made on that thread checks the ceiling (`потолок_задачи`) inside
// the reservation, and a submission that went through is charged by
// `spend::posted`. A ceiling belongs to the thread that opened it: work handed
// to another thread runs without it. Tasks nest: an inner task hides the outer
// ceiling, and dropping its guard brings the outer one back with the counters
// it had. A thread without a task is never refused.
//
// The reservation (`бронь`) is an exclusive whole-file flock on "расходы.замок"
// in the state folder, waited for without a time limit and held until the
// returned handle is dropped. It puts the paid submissions of every thread of
// every process in one line, from the ceiling check until the submission's
// ticket and ledger line are written. The file stays empty and is never
// removed. It is not a lock around ledger writes: ledger lines are appended
// while it is held, so nothing that books a line may take it again. A
// text-to-speech call (voice.hpp) holds it too, without a ceiling check,
// from its pending record until its booking, so that a settling never takes
// a live call's record for one that an ended process left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/error_text.hpp"
#include "common/files.hpp"

namespace dedivu_duze::spend {

// The limits of one task and what it has used so far.
struct Потолок {
  std::string name;  // starts every refusal text
  double max_usd = 0;
  std::uint64_t max_calls = 0;
  double spent = 0;
  std::uint64_t calls = 0;

  bool operator==(const Потолок&) const = default;
};

// The guard of a task's ceiling: gives back what the thread's slot held before
// the task began when it is dropped. Drop it on the thread that opened it.
class [[nodiscard]] Задача {
 public:
  // Installs a fresh ceiling {name, max_usd, max_calls, 0, 0} for this thread.
  static Задача начать(std::string name, double max_usd, std::uint64_t max_calls);

  ~Задача();
  Задача(Задача&& o) noexcept;
  Задача& operator=(Задача&&) = delete;
  Задача(const Задача&) = delete;
  Задача& operator=(const Задача&) = delete;

 private:
  explicit Задача(std::optional<Потолок> kept);

  std::optional<Потолок> kept_;
  std::thread::id owner_;
  bool active_ = true;
};

// This thread's ceiling as it stands now, if it has one.
std::optional<Потолок> текущий_потолок();
// What this thread's task has spent so far; 0 without a task.
double потрачено();

// The check of a submission priced `price` against this thread's ceiling:
// nothing when it may go, else the refusal text. Changes no counter.
common::ErrorText потолок_задачи(double price);
// Counts one submission of `usd` against this thread's ceiling, if any.
// `spend::posted` calls it for every submission that went through.
void списать(double usd);

// A refusal of `бронь`: the ceiling's text, or why the lock file could not be
// opened or locked. what() is the text shown to people as it is.
class Отказ : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A held reservation; dropping it (or `release`) lets the next one in.
class [[nodiscard]] Бронь {
 public:
  explicit Бронь(common::files::Lock lock) : lock_(std::move(lock)) {}
  void release() { lock_.release(); }

 private:
  common::files::Lock lock_;
};

// "расходы.замок" in the given state folder.
std::filesystem::path lock_path(const std::filesystem::path& state);

// Takes the reservation in the state folder (creating the folder when it can),
// waiting as long as another holder keeps it, then checks this thread's
// ceiling for `price` under it. Throws Отказ on a refusal or a lock failure;
// the lock is not held then.
Бронь бронь(const std::filesystem::path& state, double price);
// The same lock without the ceiling check: for putting right, with no
// submission in between, what a submission cut off by the end of its process
// left unbooked (which pays nothing and charges no task). Throws Отказ when
// the lock file cannot be opened or locked.
Бронь замок(const std::filesystem::path& state);

}  // namespace dedivu_duze::spend
