#include "zizada_vazuvora/shoot/video/reel.hpp"

#include <optional>

#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::video {

std::string slug(std::string_view title) { return world::slug(title, "ролик"); }

common::files::Lock занять(const fs::path& folder) {
  std::optional<common::files::Lock> lock;
  try {
    lock = common::files::Lock::try_take(folder / ".снимается", 0666);
  } catch (const common::files::Lock::Error& e) {
    throw Error::io(e.what());
  }
  if (!lock) throw Error::busy(folder);
  return std::move(*lock);
}

}  // namespace zizada_vazuvora::video
