// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void reel_start(const Config&, const Context&, const std::string&, const std::optional<std::string>&,
                std::optional<Режим>) {
  not_built("reel");
}

}  // namespace virezov
