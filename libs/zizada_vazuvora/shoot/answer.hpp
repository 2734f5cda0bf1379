// A person's answer applied to a shoot's saved state: a pressed button
// (`ответ`) or a correction of the anchor being chosen (`поправка`). Both run
// in short-lived command processes while a runner of the same shoot may be
// working; neither calls the viewer nor pays for anything. The record they
// return says what to show the person, what to ask the agent, and which
// folder's runner the command must start.
//
// Both hold the shoot's `.ответ` lock (waited for up to 10 s, then Busy) from
// before reading `ход.json` to after writing it, so two answers of one shoot
// never interleave; they never take the runner's lock, and the runner's
// merging save keeps what they wrote. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace zizada_vazuvora::shoot {

// What an answer leads to; castings answer with the same record.
struct Ответ {
  std::string show;                          // for the person who pressed or corrected
  std::optional<std::string> agent;          // a request to pass to the agent
  std::optional<std::filesystem::path> dir;  // the folder whose runner must start now
  bool operator==(const Ответ&) const = default;
};

// Only a text to show.
Ответ сказать(std::string text);

// A press turned away with `text` while a shoot or casting is at work, or
// while it waits on a question that never went out whole. When no runner
// holds the folder's runner lock `lock` (one was killed, or gave up on the
// lock and the one holding it then died), nothing would ever move it: the
// answer names the folder, so that a runner goes on from the stored record.
// A press while a runner is at work starts nothing.
Ответ отказ(std::string text, const std::filesystem::path& folder, std::string_view lock);

// Applies button data "reel:{id}:{question}:{choice}" (leading
// "callback_data:" and "reel:" and white space are taken off) to its shoot
// among the shoots of `root`. Presses that do not apply (no such shoot, a
// finished one, one at work, a stale button, a number out of range) are
// answers that change nothing. Throws video::Error: Other "не разобрал кнопку
// «…»" when the question is not a 32-bit decimal number, Busy, and the
// errors of reading and writing `ход.json`. A recorded press on a question
// that is not marked as gone out whole also names the shoot's folder, so
// that a runner asks the rest of it again. So does a press turned away while
// the shoot is at work, or while it waits on a question not marked as gone
// out, when no runner holds the shoot's `.снимается`: the runner goes on
// from the stored record.
Ответ ответ(const std::filesystem::path& root, std::string_view data, common::Clock& clock);

// Stores `text`, trimmed, as the correction of the shot being chosen and asks
// for a new batch of it. Throws video::Error Other when no shoot has the id
// ("съёмки {id} нет") or the shoot is not choosing an anchor, Busy, and those
// of `ход.json`.
Ответ поправка(const std::filesystem::path& root, std::string_view id, std::string_view text, common::Clock& clock);

}  // namespace zizada_vazuvora::shoot
