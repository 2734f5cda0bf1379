/*
 * Builds the daemon's table of work kinds by joining each library's table. Each library gets only
 * the part of the daemon it uses: the settings file, the state folder, the paths, the agent, or
 * the settings with the context.
 */
#include "serve/kinds.hpp"

#include "ambrel_brain/settings_items.hpp"
#include "dedivu_duze/dashboards/dashboards.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "telegram/guest.hpp"
#include "work/agent.hpp"
#include "work/meeting.hpp"

namespace virezov {

Handlers work_kinds(Daemon& daemon) {
  return join({
      dedivu_duze::net::work_kinds(daemon.context.paths.settings_file()),
      dedivu_duze::dashboards::work_kinds(daemon.context.paths.state),
      ambrel_brain::settings::work_kinds(daemon.context.paths),
      agent_kinds(daemon.agent),
      guest_kinds(daemon.context.paths.settings_file()),
      meeting_kinds(daemon.settings, daemon.context),
  });
}

}  // namespace virezov
