// `reel`: the agent hands over a scenario file. The command checks it, sets
// up the shoot (or picks up the one of the same scenario), detaches its
// runner and tells the agent what happens next; the shooting itself and the
// questions to the person are the runner's.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "common/fd.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/start.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace virezov {

namespace {

namespace script = zizada_vazuvora::script;
namespace shoot = zizada_vazuvora::shoot;
using zizada_vazuvora::video::Error;
using zizada_vazuvora::world::World;

// The scenario file's text. The path is shown exactly as the agent passed it.
std::string прочитать(const std::string& path) {
  common::Fd f = common::Fd::open(path, O_RDONLY);
  std::string text;
  int failed = f ? common::io::read_to_end(f.get(), text) : errno;
  if (failed)
    throw std::runtime_error(
        fmt::format("сценарий {} не прочитался: {}", path, std::generic_category().message(failed)));
  return text;
}

}  // namespace

void reel_start(const Config& settings, const Context& context, const std::string& path,
                const std::optional<std::string>& world_name, std::optional<Режим> mode) {
  if (common::unicode::trim(path).empty())
    throw std::runtime_error("нечего снимать: нужен файл сценария. Образец: virezov reel --образец");
  auto parsed = script::parse(прочитать(path));
  if (auto* fault = std::get_if<std::string>(&parsed)) throw std::runtime_error(*fault);
  const auto& s = std::get<script::Script>(parsed);

  std::optional<World> world;
  if (world_name) {
    try {
      world = World::find(reel::миры(settings), *world_name);
    } catch (const zizada_vazuvora::world::Error& e) {
      throw std::runtime_error(fmt::format("{}. Какие есть: virezov world list", e.what()));
    }
  }
  if (common::unicode::trim(reel::ключ_fal(context)).empty()) throw std::runtime_error("нет ключа fal — снимать нечем");

  fs::path folder;
  try {
    folder = shoot::начать(s, world ? &*world : nullptr, reel::съёмки(settings), mode, context.clock);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Busy) throw;
    throw std::runtime_error(
        fmt::format("ролик «{}» сейчас снимается — дождись его шага. Второй запуск не нужен: ролик и вопросы придут "
                    "человеку сами",
                    common::unicode::printable(s.title)));
  }
  const fs::path log = в_фон(folder, "reel-run");
  const auto stored = shoot::Ход::прочитать(folder);
  if (stored.режим == Режим::Сам)
    common::out::line(
        "съёмка ролика «{}» ушла в работу. Ждать не нужно: готовый ролик Ambrel пришлёт человеку в телеграм сама, "
        "неудачу — тоже сообщением. Ход съёмки: {}",
        common::unicode::printable(s.title), log.string());
  else
    common::out::line(
        "карточка ролика «{}» уходит человеку в телеграм. Дальше он ведёт съёмку кнопками: режим, опоры кадров, "
        "приёмка снятого. Ждать тебе нечего; правку сюжета или кадра он пришлёт тебе словами. Ход съёмки: {}",
        common::unicode::printable(s.title), log.string());
}

}  // namespace virezov
