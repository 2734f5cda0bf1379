// Where the autostart entry lives: a per-user launchd agent whose label (and
// file name) is the product's identifier, and the log file it writes to. Both
// are under launchd's home of the user (`Paths::launchd_home`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace virezov::autostart {

// {home}/Library/LaunchAgents/<product id>.plist. Throws "не найден HOME"
// without a home.
std::filesystem::path plist_path(const std::optional<std::filesystem::path>& home);

// "{home}/Library/Logs/ambrel.log", or the empty text without a home.
std::string log_path(const std::optional<std::filesystem::path>& home);

}  // namespace virezov::autostart
