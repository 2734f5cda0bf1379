// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void world_command(const Config&, const Context&, const WorldCommand&) { not_built("world"); }

}  // namespace virezov
