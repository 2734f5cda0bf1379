// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void manifest(const Config&) {
  not_built("manifest");
}

}  // namespace virezov
