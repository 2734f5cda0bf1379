// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void reel_status(const Config&, const Context&) { not_built("reel-status"); }

}  // namespace virezov
