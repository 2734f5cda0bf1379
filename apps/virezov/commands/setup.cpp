/*
 * Installs the standalone mode's components through a supervisor built from the settings and
 * context, then prints what happened. A first probe finds what is already installed. The loop then
 * walks the supervisor's order, skips ids outside the standalone set and those a view shows as
 * installed, and installs the rest on the blocking pool. A failed install is printed and collected
 * rather than rethrown, so later components are still tried. A second probe refreshes the state
 * before the summary names what failed.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "common/blocking.hpp"
#include "common/out.hpp"
#include "components.hpp"

namespace virezov {

awaitable<void> setup(const Config& settings, const Context& context) {
  auto components = supervisor(settings, context);
  auto& sup = *components.supervisor;
  co_await common::blocking([&] { sup.probe_all(); });

  // The standalone role's components, installed in dependency order so that a
  // component comes after what it needs (the agent runtime after Node.js).
  std::set<std::string> selected;
  for (const auto* m : components.set.for_mode(dedivu_duze::manifest::Mode::Standalone)) selected.insert(m->id);

  std::vector<std::string> failed;
  for (const auto& id : sup.order()) {
    if (!selected.count(id)) continue;
    const auto& name = sup.component(id)->manifest().name;
    auto views = sup.view();
    auto view = std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.id == id; });
    // An unknown install state (an empty optional) counts as not installed, so that component is
    // tried.
    if (view != views.end() && view->installed.value_or(false)) {
      common::out::line("уже стоит: {}", name);
      continue;
    }
    common::out::line("ставлю: {}…", name);
    try {
      co_await common::blocking([&] { sup.install(id); });
      common::out::line("  готово");
    } catch (const std::exception& e) {
      common::out::line("  не вышло: {}", e.what());
      failed.push_back(name);
    }
  }
  co_await common::blocking([&] { sup.probe_all(); });

  common::out::line("");
  if (failed.empty()) {
    common::out::line("всё на месте — дальше `virezov serve`");
  } else {
    common::out::line("не поставилось: {}", fmt::join(failed, ", "));
    common::out::line("остальное готово; `virezov status` покажет, чего не хватает");
  }
}

}  // namespace virezov
