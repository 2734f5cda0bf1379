// Not in this build yet: replace this file with the sample scenario.
#include "commands/commands.hpp"

namespace virezov {

std::string образец(const Config&, const Context&) { not_built("reel --образец"); }

}  // namespace virezov
