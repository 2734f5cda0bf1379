// `reel-run`: the detached runner of one shoot. It steps the shoot until the
// person must answer, the shoot is cancelled or the reel is done, and prints
// where it stopped into the shoot's log.
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "telegram/owner.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"
#include "zizada_vazuvora/shoot/run.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace virezov {

namespace {

// Whether the shoot of `dir` is finished; a state that cannot be read says no.
bool готов(const fs::path& dir) {
  try {
    return zizada_vazuvora::shoot::Ход::прочитать(dir).этап == zizada_vazuvora::shoot::Этап::Готово;
  } catch (const zizada_vazuvora::video::Error&) {
    return false;  // the run's own error is the one to tell
  }
}

}  // namespace

void reel_run(const Config& settings, const Context& context, const fs::path& dir) {
  namespace shoot = zizada_vazuvora::shoot;
  using zizada_vazuvora::world::World;
  // The title and the shots come from the scenario: printed with their
  // control characters escaped.
  using common::unicode::printable;
  const auto h = shoot::Ход::прочитать(dir);
  std::optional<World> world;
  if (h.мир) world = World::find(reel::миры(settings), *h.мир);
  // A missing key goes on empty: the run refuses it as the shoot's own error.
  const std::string key = reel::ключ_fal(context);
  auto viewer = Телеграм::хозяина(settings, context);

  const auto run = [&] {
    try {
      return shoot::продолжить(dir, key, zizada_vazuvora::video::Models::defaults(), world ? &*world : nullptr, viewer,
                               среда(context));
    } catch (const shoot::Занято& e) {
      // The runner that holds the shoot reads its record before it ends and
      // goes on from what it holds, whatever started this one (an answer, or
      // a hand): nothing failed.
      throw Известно(e.what());
    } catch (const zizada_vazuvora::video::Error& e) {
      // A runner that waited for the shoot behind the one that finished it
      // finds the reel made ("уже снят"): a shoot is saved finished only
      // once its reel went out, so the owner has it.
      if (e.kind() == zizada_vazuvora::video::Error::Kind::Other && готов(dir)) throw Известно(e.what());
      throw;
    }
  }();
  switch (run.вид) {
    case shoot::Прогон::Вид::Ждёт: common::out::line(printable(shoot::сводка(shoot::Ход::прочитать(dir)))); return;
    case shoot::Прогон::Вид::Отменён: common::out::line("съёмка отменена"); return;
    case shoot::Прогон::Вид::Готово: break;
  }
  const auto& reel = *run.ролик;
  std::string text = fmt::format("готов ролик «{}»: {} кадров, {} с, снят за {} с\n", printable(h.название), reel.shots,
                                 reel.screen_secs, reel.took_secs);
  for (const auto& line : reel.report) text += fmt::format("  {}\n", printable(line));
  if (!reel.notes.empty())
    text += fmt::format("к сценарию: {}\n", printable(fmt::to_string(fmt::join(reel.notes, "; "))));
  text += fmt::format("{}\nролик отправлен в телеграм", reel.file.string());
  common::out::line(text);
  // The caption of the reel that went out says what it lacks.
  if (!reel.problems.empty())
    throw Известно(fmt::format("ролик отправлен, но заказ выполнен не полностью: {}", fmt::join(reel.problems, "; ")));
}

}  // namespace virezov
