// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

awaitable<void> run(const Config&) {
  not_built("serve");
  co_return;
}

}  // namespace virezov
