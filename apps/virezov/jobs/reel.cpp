#include "jobs/reel.hpp"

#include <exception>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "telegram/owner.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/from_answer.hpp"

namespace virezov {

namespace video = zizada_vazuvora::video;
using zizada_vazuvora::world::World;

Outcome make_reel(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context,
                  std::string_view answer, const std::optional<std::string>& world) {
  // A missing key goes on as an empty one: the shoot refuses it itself, with
  // its own text, before anything is paid.
  std::string key;
  try {
    key = reel::ключ_fal(context);
  } catch (const std::runtime_error& e) {
    return {false, fmt::format("ключ fal не читается: {}", e.what())};
  }

  std::optional<World> opened;
  if (world) {
    try {
      opened = World::find(reel::миры(settings), *world);
    } catch (const zizada_vazuvora::world::Error& e) {
      return {false,
              fmt::format("мир «{}» не найден: {}. Задача обещала серию — вне мира не снимаю", *world, e.what())};
    }
  }

  auto made = video::make_from_answer(answer, reel::съёмки(settings), key, video::Models::defaults(),
                                      opened ? &*opened : nullptr, среда(context));
  if (auto* failed = std::get_if<std::string>(&made)) return {false, std::move(*failed)};
  auto& [scenario, ролик] = std::get<video::Снятое>(made);
  const std::string summary = video::summary(scenario, ролик);

  // The silent viewer of the unattended shoot delivered nothing: the reel
  // goes to the owner here, by the owner's own viewer.
  try {
    Телеграм::хозяина(settings, context).ролик(scenario.title, ролик.file);
  } catch (const std::exception& e) {
    return {false, fmt::format("{}. Человеку не ушёл: {}", summary, e.what())};
  }
  if (!ролик.problems.empty()) return {false, summary + ". Отправлен, но заказ выполнен не полностью"};
  return {true, summary + ". Отправлен в телеграм"};
}

}  // namespace virezov
