#include "components.hpp"

#include "dedivu_duze/components/runtime_vars.hpp"

namespace virezov {

namespace config = dedivu_duze::config;

Components supervisor(const config::Config& settings, const dedivu_duze::context::Paths& paths) {
  auto set = dedivu_duze::manifest::ManifestSet::for_machine(paths.manifests);
  auto vars = dedivu_duze::runtime_vars_with_proxy(paths, settings.cloud_proxy);
  auto sup = dedivu_duze::supervisor::Supervisor::create(set, std::move(vars));
  return Components{std::move(sup), std::move(set)};
}

}  // namespace virezov
