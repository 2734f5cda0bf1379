// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

awaitable<void> pair(const Config&) {
  not_built("pair");
  co_return;
}

}  // namespace virezov
