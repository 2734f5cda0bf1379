#include "commands/commands.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

void devices() { duvovo_zazi::commands::devices(dedivu_duze::config::state_dir()); }

}  // namespace virezov
