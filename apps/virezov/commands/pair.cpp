#include "commands/commands.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

awaitable<void> pair(const Config& settings) {
  co_await duvovo_zazi::commands::pair(settings, dedivu_duze::config::state_dir());
}

}  // namespace virezov
