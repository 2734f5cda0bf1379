// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void cast_run(const Config&, const Context&, const fs::path&) { not_built("cast-run"); }

}  // namespace virezov
