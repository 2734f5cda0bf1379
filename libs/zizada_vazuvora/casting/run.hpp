// A hero casting from its start to a question: `начать` opens a casting for
// one hero of a world (or takes up or replaces the hero's active one), and
// `продолжить` is a run of the detached runner: a pass draws what the casting
// lacks (three portrait variants, or one sheet of the chosen portrait), shows
// it and asks the owner with buttons, and the run ends unless an answer came
// meanwhile. Nothing is drawn while a question is out, and a pass draws one
// batch or one sheet at most.
//
// A run holds the folder's runner lock (`.рисуется`, waited for up to 120 s,
// so the runner an answer starts lets the previous pass finish) and, on the
// calling thread, the spending task "кастинг героя «{герой}»" (1.125 $, 10
// calls) while a pass draws, a fresh one for each pass. Its saves are the
// casting's merging save: what an answer or a correction wrote meanwhile is
// kept, and a save that took such a change ends the pass there, showing and
// asking nothing. Before the run ends it reads the record again, and an
// answer that landed while a pass drew or while its question went out (the
// record no longer waits, or waits on a later question) gets the next pass
// of the same run; the runner that answer started may have given up on the
// lock meanwhile (`shoot::Занято`). Every writer of кастинг.json, `начать`
// included, holds the casting's `.ответ` for its write.
//
// Everything blocks the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace zizada_vazuvora::world {
struct World;
}

namespace zizada_vazuvora::casting {

inline constexpr std::chrono::seconds kЖдатьРисунок{120};
// The pictures of one portrait pass, and the ceilings of a pass.
inline constexpr std::size_t kПачка = 3;
inline constexpr double kПотолок = 1.125;
inline constexpr std::uint64_t kВызовов = 10;

// Buttons as the questions make them: (label, code) in rows.
using Кнопки = std::vector<std::vector<std::pair<std::string, std::string>>>;

// How many of the last variants the portrait question shows, and so how many
// number buttons it has: the last pass's batch, or one before any pass, never
// more than are kept. Number button k stands for variant (kept − W + k).
std::size_t показано(const Кастинг& к);

// The casting of the hero called `name` in `world` (the card found with
// ASCII letters compared without case), as a folder for a runner: the hero's
// first active casting when its `about` is the same (trimmed; it stops
// waiting, so the runner asks again), else a new one, the active one then
// cancelled. Throws video::Error: Unfit "сценарий не годится: — героя
// «{name}» нет в мире: …" without a card, Other "у героя «{name}» уже есть
// утверждённый портрет. …" when the hero has an approved portrait and
// `заново` is not set, Busy, Io, and those of reading a casting it changes.
fs::path начать(const world::World& world, std::string_view name, std::string_view about, bool заново,
                common::Clock& clock);

// A runner's run over the casting in `folder` of `world` with the fal key
// `key` (NoKey when blank, before anything is locked or read). True when the
// casting is finished (approved or cancelled), false when it waits for the
// owner. A casting that waits on a question that did not go out whole
// (`вопрос_ушёл` does not name it) is shown and asked again under the same
// number. Throws video::Error: Busy (`shoot::Занято` when another runner
// holds the casting), those of reading кастинг.json, Net when no HTTP client can be made, the
// drawing's errors (the record as it was), NotDelivered with the viewer's
// text (the pictures stay recorded, nothing waits).
bool продолжить(const fs::path& folder, const std::string& key, const world::World& world, shoot::Зритель& viewer,
                const shoot::Среда& среда);

// Puts one question of the casting `к` (whose last save is `база`): raises
// `вопрос`, saves `ждём`, sends `text` with the buttons' codes made into
// "reel:{id}:{вопрос}:{code}", and marks it sent (`отметить_вопрос`; a failed
// mark is only printed). Returns false when the save took an answer's
// change: nothing is sent, and `ждём` is saved cleared again. A refusal of
// the viewer clears `ждём` again (the number stays raised) and throws
// NotDelivered with its text; a failed save throws before anything is sent.
bool спросить(Кастинг& к, Кастинг& база, const fs::path& folder, shoot::Зритель& viewer, std::string_view text,
              const Кнопки& rows, common::Clock& clock);

}  // namespace zizada_vazuvora::casting
