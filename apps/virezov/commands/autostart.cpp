#include "commands/autostart.hpp"

#include <optional>
#include <stdexcept>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "platform/env.hpp"
#include "platform/product.hpp"

namespace virezov::autostart {

namespace {

// An empty HOME would put the entry in the current folder, so it counts as none.
std::optional<std::string> home() {
  auto h = platform::env_nonempty("HOME");
  if (!h || !common::unicode::valid(*h)) return std::nullopt;
  return h;
}

}  // namespace

std::filesystem::path plist_path() {
  auto h = home();
  if (!h) throw std::runtime_error("не найден HOME");
  return std::filesystem::path(*h) / "Library" / "LaunchAgents" / (std::string(platform::product_id) + ".plist");
}

std::string log_path() {
  auto h = home();
  return h ? *h + "/Library/Logs/ambrel.log" : std::string();
}

}  // namespace virezov::autostart
