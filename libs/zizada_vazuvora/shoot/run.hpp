// The runner of a shoot: `продолжить` steps a started shoot until it must ask
// a person, is cancelled, is finished or fails; `сразу` starts a scenario in
// mode `Сам` and runs it to the reel with nobody to ask.
//
// A run holds the folder's runner lock (`.снимается`, waited for up to
// 120 s, so a runner started right after an answer lets the previous one
// finish its step) and, on the calling thread, a spending task of the shoot
// for each round (below): every paid call counts against the ceilings of its
// round's task, which come back off when the round ends. The state is saved
// by the steps themselves.
// A shoot that waits on a question that did not go out whole (a runner was
// stopped while sending it; `вопрос_ушёл`) is asked that question again under
// the same number.
// Before a run ends at a question it reads the record again: an answer that
// landed while the question went out (the record no longer waits, or waits
// on a later question) is taken up by the same run in another round, as a
// runner started for it would. The runner that answer started may have given
// up on the lock meanwhile (`Занято`).
// Before its paid work a run books what paid calls of ended processes left
// unbooked (`settle`).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace zizada_vazuvora::world {
struct World;
}

namespace zizada_vazuvora::shoot {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kЖдатьСъёмку{120};

// Busy of a runner whose folder's runner lock stayed held for the whole wait.
// The runner holding it reads the record again before it ends and goes on
// with whatever answer brought this one, so nothing failed. Its text is Busy's.
struct Занято : video::Error {
  explicit Занято(video::Error busy) : video::Error(std::move(busy)) {}
};

// The runner lock `name` of `folder`, as `дождаться` takes it; Занято instead
// of its Busy.
common::files::Lock занять(const fs::path& folder, std::string_view name, std::chrono::seconds limit,
                           common::Clock& clock);

// How a run ended when it did not fail.
struct Прогон {
  enum class Вид { Ждёт, Отменён, Готово };
  Вид вид = Вид::Ждёт;
  std::optional<video::Reel> ролик;  // with Готово
  bool operator==(const Прогон&) const = default;
};

// `fal::settle` of the run's queue, under the reservation, so a call that a
// live process has out is never touched; a reservation that cannot be taken
// leaves everything for a later settling (the run's own paid calls are
// refused then anyway). Reel and casting runs call it once they hold their
// folder's lock.
void settle(const Среда& среда);

// Runs the shoot of `folder` with the fal key `key` (NoKey when blank, before
// anything is locked or read). Throws video::Error: Busy, those of reading
// `ход.json`, Io when `сценарий.json` cannot be read, Other "сценарий съёмки
// не читается: …" when it is not a scenario, NoShots, Net, and whatever a
// step throws; Занято when another runner holds the shoot.
Прогон продолжить(const fs::path& folder, const std::string& key, const video::Models& models,
                  const world::World* world, Зритель& viewer, const Среда& среда);

// `начать` in mode `Сам` under `root`, then `продолжить` with the silent
// viewer: the finished reel. Throws video::Error: NoKey first, those of both,
// and Other when the run stopped at a question or was cancelled.
video::Reel сразу(const script::Script& s, const world::World* world, const fs::path& root, const std::string& key,
                  const video::Models& models, const Среда& среда);

}  // namespace zizada_vazuvora::shoot
