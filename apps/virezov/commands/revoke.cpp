// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void revoke(const std::string&) {
  not_built("revoke");
}

}  // namespace virezov
