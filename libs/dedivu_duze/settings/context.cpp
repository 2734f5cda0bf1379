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
  p.runtime = p.state / "runtime";
  p.manifests = p.state / "manifests";
  p.bin = p.state / "bin";
  return p;
}

Context Context::from_process(const fs::path& data_dir) {
  return Context{Paths::with(config::home_dir(), config::state_dir(), data_dir), common::Clock::system(),
                 net::Http::from_process(), platform::env("PATH")};
}

Context Context::under(const fs::path& root, common::Clock& clock) {
  auto paths = Paths::with(root / "home", root / "state", root / "data");
  net::Http http{std::nullopt, paths.settings_file()};
  return Context{std::move(paths), clock, std::move(http), std::nullopt};
}

}  // namespace dedivu_duze::context
