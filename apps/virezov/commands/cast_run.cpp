// `cast-run`: the detached runner of one hero casting. It draws what the
// casting needs, puts the question to the owner and exits, printing where the
// casting stands into its log.
#include <string>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "telegram/owner.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/casting/run.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/run.hpp"

namespace virezov {

void cast_run(const Config& settings, const Context& context, const fs::path& dir) {
  namespace casting = zizada_vazuvora::casting;
  const auto к = casting::Кастинг::прочитать(dir);
  const auto world = zizada_vazuvora::world::World::find(reel::миры(settings), к.мир);
  // A missing key goes on empty: the run refuses it as the casting's own error.
  const std::string key = reel::ключ_fal(context);
  auto viewer = Телеграм::хозяина(settings, context);
  try {
    casting::продолжить(dir, key, world, viewer, среда(context));
  } catch (const zizada_vazuvora::shoot::Занято& e) {
    // The runner that holds the casting reads its record before it ends and
    // goes on from what it holds, whatever started this one (an answer, or a
    // hand): nothing failed. Told in the casting's words; the lock's error
    // speaks of a shoot.
    throw Известно(fmt::format("кастинг уже рисуется другим процессом ({}); он его и продолжит", e.detail()));
  }
  // Hero and world names come from the world's files: escaped as printed.
  common::out::line(common::unicode::printable(casting::сводка(casting::Кастинг::прочитать(dir))));
}

}  // namespace virezov
