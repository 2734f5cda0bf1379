#include "commands/reel_common.hpp"

#include <stdexcept>

#include "dedivu_duze/settings/secrets.hpp"

namespace virezov::reel {

fs::path съёмки(const Config& settings) { return settings.data_dir / "video"; }

fs::path миры(const Config& settings) { return settings.data_dir / "миры"; }

std::string ключ_fal(const Context& context) {
  auto found = dedivu_duze::secrets::lookup(context.paths.state, "FAL_KEY");
  switch (found.kind) {
    case dedivu_duze::secrets::Lookup::Kind::Found: return std::move(found.value);
    case dedivu_duze::secrets::Lookup::Kind::Absent: return {};
    case dedivu_duze::secrets::Lookup::Kind::Failed: break;
  }
  throw std::runtime_error(found.error);
}

}  // namespace virezov::reel
