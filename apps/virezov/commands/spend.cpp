// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void spend_command() {
  not_built("spend");
}

}  // namespace virezov
