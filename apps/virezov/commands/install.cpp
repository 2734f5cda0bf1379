// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void install() {
  not_built("install");
}

}  // namespace virezov
