/*
 * Probes every component on the calling coroutine, then prints one row per supervisor view: its
 * id, install state and status debug text, plus an indented explanation when there is one.
 */
#include <string>

#include "commands/commands.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "components.hpp"

namespace virezov {

awaitable<void> status(const Config& settings, const Context& context) {
  auto components = supervisor(settings, context);
  components.supervisor->probe_all();
  for (const auto& view : components.supervisor->view()) {
    // An empty optional means the state is unknown and shows as a dash, which keeps it apart from
    // "not installed".
    std::string_view installed = !view.installed ? "—" : *view.installed ? "установлен" : "НЕ установлен";
    common::out::line("{} {} {}", common::unicode::pad_right(view.id, 16), common::unicode::pad_right(installed, 14),
                      view.status.debug());
    if (view.explain) common::out::line("    {}", *view.explain);
  }
  co_return;
}

}  // namespace virezov
