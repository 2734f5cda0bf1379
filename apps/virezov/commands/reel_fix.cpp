// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void reel_fix(const Config&, const Context&, const std::string&, const std::string&) { not_built("reel-fix"); }

}  // namespace virezov
