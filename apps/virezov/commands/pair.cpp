/*
 * Runs pairing by awaiting duvovo_zazi's pair command with the settings and the state folder.
 */
#include "commands/commands.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

awaitable<void> pair(const Config& settings, const fs::path& state) {
  co_await duvovo_zazi::commands::pair(settings, state);
}

}  // namespace virezov
