// Where the autostart entry lives: a per-user launchd agent whose label (and
// file name) is the product's identifier, and the log file it writes to. Both
// are read from HOME at each call.
#pragma once

#include <filesystem>
#include <string>

namespace virezov::autostart {

// HOME/Library/LaunchAgents/<product id>.plist. Throws "не найден HOME" when
// HOME is unset, empty or not valid UTF-8.
std::filesystem::path plist_path();

// "{HOME}/Library/Logs/ambrel.log", or the empty text without a usable HOME.
std::string log_path();

}  // namespace virezov::autostart
