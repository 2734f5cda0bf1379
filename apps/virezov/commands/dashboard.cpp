// Not in this build yet: replace this file with the handler.
#include "commands/commands.hpp"

namespace virezov {

void dashboard_command(const DashboardCommand&) {
  not_built("dashboard");
}

}  // namespace virezov
