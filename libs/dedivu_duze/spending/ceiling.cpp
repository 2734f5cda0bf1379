#include "dedivu_duze/spending/ceiling.hpp"

#include <cassert>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace dedivu_duze::spend {

namespace fs = std::filesystem;

namespace {

// Prices are decimal amounts held in doubles, so a sum that lands exactly on
// the limit can come out a hair above it (0.56 + 0.28 + 0.56 + 0.60 gives
// 2.0000000000000004). Only an overshoot beyond this counts.
constexpr double kMoneySlack = 1e-9;

thread_local std::optional<Потолок> ПОТОЛОК;

}  // namespace

Задача::Задача(std::optional<Потолок> kept) : kept_(std::move(kept)), owner_(std::this_thread::get_id()) {}

Задача Задача::начать(std::string name, double max_usd, std::uint64_t max_calls) {
  Задача guard(std::exchange(ПОТОЛОК, Потолок{std::move(name), max_usd, max_calls, 0, 0}));
  return guard;
}

Задача::Задача(Задача&& o) noexcept
    : kept_(std::move(o.kept_)), owner_(o.owner_), active_(std::exchange(o.active_, false)) {}

Задача::~Задача() {
  if (!active_) return;
  // The slot is per thread: putting the outer ceiling back on another thread
  // would hand it to work it was never meant for.
  assert(owner_ == std::this_thread::get_id() && "a task's guard is dropped on the thread that opened it");
  ПОТОЛОК = std::move(kept_);
}

std::optional<Потолок> текущий_потолок() { return ПОТОЛОК; }

double потрачено() { return ПОТОЛОК ? ПОТОЛОК->spent : 0; }

common::ErrorText потолок_задачи(double price) {
  if (!ПОТОЛОК) return std::nullopt;
  const Потолок& c = *ПОТОЛОК;
  if (c.calls >= c.max_calls)
    return fmt::format(
        "{}: уже сделано {} обращений к моделям — это потолок задачи. Похоже на повтор по кругу, а не на работу",
        c.name, c.calls);
  if (c.spent + price > c.max_usd + kMoneySlack)
    return fmt::format("{}: задача уже стоила {:.2f} $ при потолке {:.2f} $, и этот запрос добавил бы ещё {:.2f} $",
                       c.name, c.spent, c.max_usd, price);
  return std::nullopt;
}

void списать(double usd) {
  if (!ПОТОЛОК) return;
  ПОТОЛОК->spent += usd;
  ++ПОТОЛОК->calls;
}

fs::path lock_path(const fs::path& state) { return state / "расходы.замок"; }

Бронь замок(const fs::path& state) {
  fs::path file = lock_path(state);
  try {
    common::files::ensure_private_dir(file.parent_path());
  } catch (const std::exception&) {
    // Opening the file below reports a folder that is not there.
  }
  std::optional<common::files::Lock> lock;
  try {
    lock.emplace(file, 0600);
  } catch (const common::files::Lock::Error& e) {
    const char* why = std::strerror(e.code().value());
    if (e.step() == common::files::Lock::Step::Open)
      throw Отказ(fmt::format("журнал трат не открылся для брони: {}", why));
    throw Отказ(fmt::format("журнал трат не удалось запереть: {}", why));
  }
  return Бронь(std::move(*lock));
}

Бронь бронь(const fs::path& state, double price) {
  Бронь held = замок(state);
  if (auto refusal = потолок_задачи(price)) throw Отказ(*refusal);  // dropping the lock releases it
  return held;
}

}  // namespace dedivu_duze::spend
