#include "commands/commands.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

awaitable<void> pair(const Config& settings) { co_await duvovo_zazi::commands::pair(settings); }

}  // namespace virezov
