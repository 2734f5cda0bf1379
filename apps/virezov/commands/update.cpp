#include "update.hpp"
#include "commands/commands.hpp"
#include "common/blocking.hpp"

namespace virezov {

// The download and the file steps block: they run on the blocking pool.
awaitable<UpdateOutcome> update(const Config& settings, const Context& context) {
  // Not `co_return UpdateOutcome{co_await ...}`: GCC 12 frees that temporary
  // before the caller reads it.
  std::optional<std::string> version = co_await common::blocking([&] { return update_now(settings, context); });
  UpdateOutcome outcome;
  outcome.version = std::move(version);
  co_return outcome;
}

}  // namespace virezov
