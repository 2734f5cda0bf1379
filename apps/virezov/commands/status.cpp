// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

awaitable<void> status(const Config&) {
  not_built("status");
  co_return;
}

}  // namespace virezov
