// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void devices() {
  not_built("devices");
}

}  // namespace virezov
