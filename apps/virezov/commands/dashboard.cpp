// `dashboard save|list|remove|show`: the agent's pages for the app.
#include "commands/commands.hpp"
#include "dedivu_duze/dashboards/dashboards.hpp"
#include "dedivu_duze/settings/config.hpp"

namespace virezov {

namespace dashboards = dedivu_duze::dashboards;

// Each subcommand alternative goes to its dashboards function along with the state folder.
// std::visit calls the operator() that matches the variant's active alternative, so an alternative
// added without an overload here does not compile.
void dashboard_command(const fs::path& state, const DashboardCommand& c) {
  struct Visit {
    std::filesystem::path state;
    void operator()(const DashboardCommand::Save& s) const { dashboards::save_command(state, s.name, s.file); }
    void operator()(const DashboardCommand::List&) const { dashboards::list_command(state); }
    void operator()(const DashboardCommand::Remove& r) const { dashboards::remove_command(state, r.name); }
    void operator()(const DashboardCommand::Show& s) const { dashboards::show_command(state, s.names); }
  };
  std::visit(Visit{state}, c.command);
}

}  // namespace virezov
