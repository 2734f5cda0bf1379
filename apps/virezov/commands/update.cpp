// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

awaitable<UpdateOutcome> update(const Config&) {
  not_built("update");
  co_return UpdateOutcome{};
}

}  // namespace virezov
