// The component supervisor as `serve`, `setup` and `status` build it from the
// settings: the manifests of the state folder (or the built-in ones), the
// runtime variables, and a supervisor over them that launches its children
// with the context's "bin" folder, state folder and PATH.
#pragma once

#include <memory>

#include "dedivu_duze/components/manifest_set.hpp"
#include "dedivu_duze/components/supervisor.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"

namespace virezov {

struct Components {
  std::shared_ptr<dedivu_duze::supervisor::Supervisor> supervisor;
  dedivu_duze::manifest::ManifestSet set;
};

// Over the manifests and runtime of the context's folders; the service
// children it starts are noted in `children` when given. Throws the
// component layer's error wrapped in context.
Components supervisor(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context,
                      std::shared_ptr<dedivu_duze::process::Children> children = nullptr);

}  // namespace virezov
