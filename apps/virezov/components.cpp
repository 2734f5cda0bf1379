/*
 * Builds the component supervisor from the settings and the context's folders. It reads the
 * manifest set for this machine from the manifests folder, and runtime variables carrying the
 * cloud proxy and the whisper model path. It then creates a supervisor over both, launching
 * children with bin, state and the search path. The same set is returned beside it.
 */
#include "components.hpp"

#include "dedivu_duze/components/runtime_vars.hpp"
#include "dedivu_duze/media/whisper.hpp"

namespace virezov {

namespace config = dedivu_duze::config;

Components supervisor(const config::Config& settings, const dedivu_duze::context::Context& context,
                      std::shared_ptr<dedivu_duze::process::Children> children) {
  const auto& paths = context.paths;
  auto set = dedivu_duze::manifest::ManifestSet::for_machine(paths.manifests);
  auto vars = dedivu_duze::runtime_vars_with_proxy(paths, settings.cloud_proxy,
                                                   dedivu_duze::whisper_model(paths.runtime));
  auto sup = dedivu_duze::supervisor::Supervisor::create(
      set, std::move(vars), dedivu_duze::process::Launch{paths.bin, paths.state, context.search_path},
      common::Clock::system(), std::move(children));
  return Components{std::move(sup), std::move(set)};
}

}  // namespace virezov
