// The owner's answers to a hero casting: a pressed button (`ответ`), a text
// correction of the portrait (`поправка`), and the approval that puts the
// chosen portrait and the last sheet into the world (`утвердить`). They run
// in short-lived command processes while a runner of the same casting may be
// drawing; they never call the viewer and never pay. The answer record says
// what to show the person, what to ask the agent, and which casting's runner
// the command must start.
//
// Both hold the casting's `.ответ` (waited for up to 10 s, then Busy) from
// before reading кастинг.json to after writing it; they never take the
// runner's `.рисуется`, and the runner's merging save keeps what they wrote.
// Blocking; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/clock.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"

namespace zizada_vazuvora::world {
struct World;
}

namespace zizada_vazuvora::casting {

using shoot::Ответ;
using shoot::сказать;

// Applies button data "reel:{id}:{question}:{code}" (read as the shoots'
// answers read it) to its casting among the castings of the worlds under
// `root`. Presses that do not apply (no such casting, a finished one, one
// that is drawing, a stale button, a number out of range) are answers that
// change nothing. Throws video::Error: Other "не разобрал кнопку «…»" when
// the question is not a number, Other with the world's error text when "ok"
// finds no world (the casting still waits), Busy, those of reading and
// writing кастинг.json, and those of `утвердить`. A press turned away while
// the casting draws, or while it waits on a question not marked as gone out,
// names the casting's folder when no runner holds its `.рисуется`, so that a
// runner goes on from the stored record.
Ответ ответ(const fs::path& root, std::string_view data, common::Clock& clock);

// Stores `text`, trimmed, as the correction of the portrait (an empty text
// clears it) and asks for a new batch with it. Throws video::Error: Other
// "кастинга {id} нет", Other when the casting is not choosing its portrait,
// Busy, and those of кастинг.json.
Ответ поправка(const fs::path& root, std::string_view id, std::string_view text, common::Clock& clock);

// Makes the chosen portrait and the last sheet the hero's in `world`, with
// their URLs in the link files. The four new files are written under
// temporary names beside their targets first; only then is the hero's
// old pair set aside (`World::в_старое`) and the new files renamed into
// place, so a copy that fails leaves the old pair as it was. Throws
// video::Error: Other "портрет не выбран", "листа нет", "прежний портрет не
// отложился: {e}", and Io.
void утвердить(const world::World& world, const Кастинг& к, common::Clock& clock);

}  // namespace zizada_vazuvora::casting
