// Shoots found on disk and told in a line: every shoot in the shoots' folder
// ("video" in the data folder, given by the caller), newest first; one found
// by its id; its status line. Beside them the scenario a shoot shoots (merged
// with its world) and the picture size of an aspect.
//
// There is no index: listing and finding read every `ход.json` there. What
// does not read (a plain file, a folder without `ход.json`, a damaged one) is
// left out without a word.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "zizada_vazuvora/shoot/state.hpp"

namespace zizada_vazuvora::world {
struct World;
}

namespace zizada_vazuvora::shoot {

// Every readable shoot, by `начато` largest first; shoots started in the same
// second keep the folder listing's order. Empty when the folder cannot be
// listed. Never throws for what lies in the folder.
std::vector<std::pair<fs::path, Ход>> ходы(const fs::path& shoots);
// The folder of the newest shoot whose id is `id`, byte for byte (nothing is
// trimmed). A blank id finds nothing without listing.
std::optional<fs::path> найти(const fs::path& shoots, std::string_view id);
// "«{название}» [{id}] {mode}: {stage}{suffix}", without a line feed.
std::string сводка(const Ход& h);
// The scenario as a shoot checks, keeps and shoots it: with a world, its
// heroes taken from the world's cards, then its style filled from the
// world's; without one, an unchanged copy.
script::Script своими(const script::Script& s, const world::World* world);
// {"width", "height"} of the picture for a scenario's aspect: "1:1" and
// "16:9" (trimmed) have their own, anything else is upright 9:16.
common::json::Json размер(std::string_view aspect);

}  // namespace zizada_vazuvora::shoot
