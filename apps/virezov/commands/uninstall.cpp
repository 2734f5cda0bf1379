// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void uninstall() {
  not_built("uninstall");
}

}  // namespace virezov
