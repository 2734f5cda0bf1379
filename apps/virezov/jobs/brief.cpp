#include "jobs/brief.hpp"

#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/scenario/world_folder.hpp"

namespace virezov {

namespace world = zizada_vazuvora::world;

zizada_vazuvora::script::Brief бриф(const dedivu_duze::config::Config& config, const dedivu_duze::jobs::Job& job) {
  zizada_vazuvora::script::Brief brief{job.prompt, "", std::nullopt, 30, 5, 8};
  if (job.world) {
    try {
      brief.world = world::World::find(world::layout::корень(config.data_dir), *job.world).briefing();
    } catch (const world::Error&) {
      // Silent on purpose: the request goes out without a world section, and
      // the reel made from its answer reports the missing world itself.
    }
  }
  return brief;
}

}  // namespace virezov
