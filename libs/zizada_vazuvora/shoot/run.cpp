#include "zizada_vazuvora/shoot/run.hpp"

#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/shooting.hpp"
#include "zizada_vazuvora/shoot/start.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::shoot {

using video::Error;

void settle(const Среда& среда) {
  try {
    dedivu_duze::fal::settle(среда.fal);
  } catch (const dedivu_duze::fal::Error&) {
    // The reservation cannot be taken: every paid call of this run is refused
    // with the same text, and what was left waits for the next settling.
  }
}

common::files::Lock занять(const fs::path& folder, std::string_view name, std::chrono::seconds limit,
                           common::Clock& clock) {
  try {
    return дождаться(folder, name, limit, clock);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Busy) throw Занято(e);
    throw;
  }
}

Прогон продолжить(const fs::path& folder, const std::string& key, const video::Models& models,
                  const world::World* world, Зритель& viewer, const Среда& среда) {
  if (common::unicode::blank(key)) throw Error::no_key();
  const auto runner = занять(folder, layout::kСнимается, kЖдатьСъёмку, *среда.clock);
  settle(среда);
  Ход ход = Ход::прочитать(folder);
  std::string text;
  try {
    text = common::files::read(folder / layout::kСценарий);
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  script::Script scenario;
  try {
    scenario = script::from_text(text);
  } catch (const common::json::Error& e) {
    throw Error::other(fmt::format("сценарий съёмки не читается: {}", e.what()));
  }
  if (scenario.shots.empty()) throw Error::no_shots();
  try {
    // The downloads' client is made for each download; one made here first
    // says at once when none can be.
    (void)среда.client(std::chrono::seconds(120));
  } catch (const dedivu_duze::net::Error& e) {
    throw Error::net(e.what());
  }

  // One round for what the record asks now, and one more for every answer
  // that lands while a round's question goes out.
  for (;;) {
    ход.выровнять(scenario.shots.size());
    const Потолки ceiling = потолки(scenario, models, ход.режим);
    const auto task = dedivu_duze::spend::Задача::начать(fmt::format("ролик «{}»", ход.название), ceiling.долларов,
                                                         ceiling.вызовов);
    Съёмка съёмка(std::move(ход), folder, key, среда, models, viewer, scenario, world);
    if (съёмка.ход().ждём && !вопрос_ушёл(folder, съёмка.ход().id, съёмка.ход().вопрос)) {
      // A runner was stopped after it saved the question and before all of it
      // went out: the owner may lack some of the buttons the shoot waits on.
      common::out::line("вопрос {} ушёл не весь — задаю его снова", съёмка.ход().вопрос);
      съёмка.переспросить();
    }
    Итог step;
    do step = съёмка.шаг();
    while (step.вид == Итог::Вид::Дальше);
    switch (step.вид) {
      case Итог::Вид::Дальше:
      case Итог::Вид::Спросил: break;
      case Итог::Вид::Отменён: return {Прогон::Вид::Отменён, std::nullopt};
      case Итог::Вид::Готово: return {Прогон::Вид::Готово, std::move(step.ролик)};
    }
    // The owner may have answered while the question went out, and the
    // runner that answer started may have given up on this run's lock.
    const std::uint32_t asked = съёмка.ход().вопрос;
    ход = Ход::прочитать(folder);
    if (ход.ждём && ход.вопрос <= asked) return {Прогон::Вид::Ждёт, std::nullopt};
    common::out::line("на вопрос {} уже ответили — продолжаю", asked);
  }
}

video::Reel сразу(const script::Script& s, const world::World* world, const fs::path& root, const std::string& key,
                  const video::Models& models, const Среда& среда) {
  if (common::unicode::blank(key)) throw Error::no_key();
  const fs::path folder = начать(s, world, root, Режим::Сам, *среда.clock);
  Молчун silent;
  Прогон run = продолжить(folder, key, models, world, silent, среда);
  switch (run.вид) {
    case Прогон::Вид::Ждёт: throw Error::other("съёмка остановилась на вопросе, хотя вопросов у неё нет");
    case Прогон::Вид::Отменён: throw Error::other("съёмка отменена");
    case Прогон::Вид::Готово: break;
  }
  if (!run.ролик) throw Error::other("съёмка кончилась без ролика");
  return std::move(*run.ролик);
}

}  // namespace zizada_vazuvora::shoot
