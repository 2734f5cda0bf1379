/*
 * Builds the launchd agent's plist path from the home folder and product identifier, and the log
 * path as text.
 */
#include "commands/autostart.hpp"

#include <stdexcept>

#include "platform/product.hpp"

namespace virezov::autostart {

std::filesystem::path plist_path(const std::optional<std::filesystem::path>& home) {
  if (!home) throw std::runtime_error("не найден HOME");
  return *home / "Library" / "LaunchAgents" / (std::string(platform::product_id) + ".plist");
}

std::string log_path(const std::optional<std::filesystem::path>& home) {
  // An empty text here, unlike plist_path's throw, lets callers go on without a home.
  return home ? home->string() + "/Library/Logs/ambrel.log" : std::string();
}

}  // namespace virezov::autostart
