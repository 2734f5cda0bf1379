// Starting a shoot and what goes with it: the check of a scenario against its
// world, the shoot folder made or picked up (`начать`), the spending ceilings
// of a run, and the event a finished reel leaves in its world's log.
//
// A shoot lives in {root}/{slug of its merged title}; one title is one
// folder. Starting the same scenario again (byte for byte once merged with
// the world) picks the shoot up where it stands; any other scenario, or any
// after a finished or cancelled shoot, sets the old files aside into
// `старое/{seconds}` (or the first free `{seconds}-2`, `-3`, ...) and starts
// afresh with a new id.
//
// Everything blocks the calling thread; separate processes of one shoot are
// kept apart by the folder's lock files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/clock.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/mode.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"

namespace zizada_vazuvora::world {
struct World;
}

namespace zizada_vazuvora::shoot {

namespace fs = std::filesystem;

// The scenario merged with its world (`своими`) may be shot: it has no
// refusal against the world's heroes, and with a world every hero of its cast
// has an approved portrait there. Throws video::Error Unfit with the reasons,
// one a line.
void check(const script::Script& s, const world::World* world);

// The folder of the scenario's shoot under `root`, made or picked up (see
// above), its state written. `mode` none lets the owner choose on the plot
// card. Holds the runner lock (`.снимается`, never waited for: Busy at once
// while a runner works) and then `.ответ` until it returns. Throws
// video::Error: those of `check` before anything is made, Busy, Io.
fs::path начать(const script::Script& s, const world::World* world, const fs::path& root, std::optional<Режим> mode,
                common::Clock& clock);

// The ceilings of one run's spending task.
struct Потолки {
  std::uint64_t вызовов = 0;
  double долларов = 0;
  bool operator==(const Потолки&) const = default;
};
// Three times the calls of the cost estimate and six more; twice its dollars
// and half a dollar more. The estimate counts the models' variants per shot
// only in mode `Вручную`, one otherwise.
Потолки потолки(const script::Script& s, const video::Models& models, std::optional<Режим> mode);

// Appends the scenario's event to the world's log: now, the title, the
// logline (else the first shot's action, else ""), the cast's names. A log
// that cannot be written is let be: the reel does not depend on it.
void запомнить(const world::World& world, const script::Script& s, const common::Clock& clock);

}  // namespace zizada_vazuvora::shoot
