/*
 * Builds the folder set and service handles a process runs with. Paths::with derives every
 * subfolder from the home, state and data roots. from_process then replaces the parts that the
 * environment decides through the config folder rules. under places everything beneath one root
 * and supplies no PATH, no services and no gateway override.
 */
#include "dedivu_duze/settings/context.hpp"

#include <utility>

#include "dedivu_duze/settings/config.hpp"
#include "platform/env.hpp"

namespace dedivu_duze::context {

Paths Paths::with(fs::path home, fs::path state, fs::path data) {
  Paths p;
  p.home = std::move(home);
  p.state = std::move(state);
  p.data = std::move(data);
  // Subfolders hang off `state`, so a new state root moves them all together.
  p.runtime = p.state / "runtime";
  p.manifests = p.state / "manifests";
  p.bin = p.state / "bin";
  p.temp = p.state / "tmp";
  // Defaults that from_process overrides from the environment; under keeps them.
  p.tools_runtime = p.runtime;
  p.launchd_home = p.home;
  return p;
}

Context Context::from_process(const fs::path& data_dir) {
  auto paths = Paths::with(config::home_dir(), config::state_dir(), data_dir);
  // The environment may make launchd_home nullopt, such as an unset or empty HOME, even when home
  // came from USERPROFILE.
  paths.temp = config::temp_dir();
  paths.tools_runtime = config::tools_runtime_dir(paths.state);
  paths.local_app_data = config::local_app_data();
  paths.launchd_home = config::launchd_home();
  return Context{std::move(paths),      common::Clock::system(),  net::Http::from_process(),
                 platform::env("PATH"), Services::from_process(), config::gateway_port_override()};
}

Context Context::under(const fs::path& root, common::Clock& clock) {
  auto paths = Paths::with(root / "home", root / "state", root / "data");
  paths.temp = root / "tmp";
  // settings_file() is read while `paths` is still intact; the move into Context on the next line
  // must come after.
  net::Http http{std::nullopt, paths.settings_file()};
  return Context{std::move(paths), clock, std::move(http), std::nullopt, Services::nowhere(), std::nullopt};
}

}  // namespace dedivu_duze::context
