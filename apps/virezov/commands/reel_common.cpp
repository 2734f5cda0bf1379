/*
 * Joins the shoot and world folders onto the configured data folder, and maps the secret store's
 * answer for FAL_KEY under the state path to the key, an empty string, or a thrown error.
 */
#include "commands/reel_common.hpp"

#include <stdexcept>

#include "dedivu_duze/settings/secrets.hpp"
#include "zizada_vazuvora/scenario/world_folder.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"

namespace virezov::reel {

fs::path съёмки(const Config& settings) { return zizada_vazuvora::shoot::layout::корень(settings.data_dir); }

fs::path миры(const Config& settings) { return zizada_vazuvora::world::layout::корень(settings.data_dir); }

std::string ключ_fal(const Context& context) {
  auto found = dedivu_duze::secrets::lookup(context.paths.state, "FAL_KEY");
  switch (found.kind) {
    // The value is moved out because `found` is a local that is not used again.
    case dedivu_duze::secrets::Lookup::Kind::Found: return std::move(found.value);
    case dedivu_duze::secrets::Lookup::Kind::Absent: return {};
    case dedivu_duze::secrets::Lookup::Kind::Failed: break;
  }
  // Only the Failed case breaks out of the switch to reach this throw.
  throw std::runtime_error(found.error);
}

}  // namespace virezov::reel
