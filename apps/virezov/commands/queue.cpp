// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void queue_command() {
  not_built("queue");
}

}  // namespace virezov
