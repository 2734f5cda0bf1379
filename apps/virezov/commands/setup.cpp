// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

awaitable<void> setup(const Config&) {
  not_built("setup");
  co_return;
}

}  // namespace virezov
