// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void compare_command(const Compare&) {
  not_built("compare");
}

}  // namespace virezov
