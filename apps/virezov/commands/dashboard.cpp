// `dashboard save|list|remove|show`: the agent's pages for the app.
#include "commands/commands.hpp"
#include "dedivu_duze/dashboards/dashboards.hpp"

namespace virezov {

namespace dashboards = dedivu_duze::dashboards;

void dashboard_command(const DashboardCommand& c) {
  struct Visit {
    void operator()(const DashboardCommand::Save& s) const { dashboards::save_command(s.name, s.file); }
    void operator()(const DashboardCommand::List&) const { dashboards::list_command(); }
    void operator()(const DashboardCommand::Remove& r) const { dashboards::remove_command(r.name); }
    void operator()(const DashboardCommand::Show& s) const { dashboards::show_command(s.names); }
  };
  std::visit(Visit{}, c.command);
}

}  // namespace virezov
