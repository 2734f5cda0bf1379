// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void правка(const std::optional<std::string>&, const std::optional<std::string>&,
            const std::optional<std::string>&) {
  not_built("правка");
}

}  // namespace virezov
