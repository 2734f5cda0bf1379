/*
 * Passes the devices command on to duvovo_zazi, together with the state folder.
 */
#include "commands/commands.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

void devices(const fs::path& state) { duvovo_zazi::commands::devices(state); }

}  // namespace virezov
