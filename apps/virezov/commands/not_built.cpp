/*
 * Defines NotBuilt, which not_built throws to say a named command is absent from this build.
 */
#include <fmt/format.h>

#include "commands/commands.hpp"

namespace virezov {

NotBuilt::NotBuilt(std::string_view what) : std::runtime_error(std::string(what)) {}

void not_built(std::string_view command) {
  throw NotBuilt(fmt::format("команда «{}» недоступна в этой сборке", command));
}

}  // namespace virezov
