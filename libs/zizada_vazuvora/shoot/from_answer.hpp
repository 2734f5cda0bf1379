// A reel made from an agent's free-text answer with nobody to ask: the
// scenario found in the answer, shot in mode `Сам` to the finished reel.
// Blocks the calling thread (the shoot's spending task is that thread's).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"

namespace zizada_vazuvora::world {
struct World;
}

namespace zizada_vazuvora::video {

// The scenario that was shot and what came of it.
struct Снятое {
  script::Script scenario;
  Reel reel;
};

// The scenario of `answer` shot under `root` (see `shoot::сразу`), or the
// text of what stopped it: "мозг не вернул сценарий. Ответ: {}" with the
// answer's first line cut to 200 characters when it holds no scenario, else
// the failure's own text. A blank `key` stops the shoot with NoKey.
std::variant<Снятое, std::string> make_from_answer(std::string_view answer, const fs::path& root,
                                                   const std::string& key, const Models& models,
                                                   const world::World* world, const shoot::Среда& среда);

}  // namespace zizada_vazuvora::video
