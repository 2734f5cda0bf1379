// What the reel commands and runners share: the folders they join onto the
// data folder and the fal key as the secret store gives it.
#pragma once

#include <string>

#include "commands/commands.hpp"

namespace virezov::reel {

// The shoots, "video" in the data folder.
fs::path съёмки(const Config& settings);
// The worlds (and their castings), "миры" in the data folder.
fs::path миры(const Config& settings);
// FAL_KEY as stored; "" when it is not. Throws std::runtime_error with the
// store's own text when the store fails, so a runner never takes a store that
// did not answer for a missing key.
std::string ключ_fal(const Context& context);

}  // namespace virezov::reel
