#include "zizada_vazuvora/shoot/start.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"
#include "zizada_vazuvora/shoot/merge.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::shoot {

using video::Error;
using video::io_step;

namespace {

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The stored shoot, when it shoots the very same scenario text and is not over.
std::optional<Ход> тот_же(const fs::path& folder, std::string_view text) {
  std::optional<std::string> stored;
  try {
    stored = common::files::read_if_exists(folder / layout::kСценарий);
  } catch (const std::system_error&) {
    return std::nullopt;  // an unreadable scenario is another one: the shoot starts afresh
  }
  if (!stored || *stored != text) return std::nullopt;
  try {
    Ход h = Ход::прочитать(folder);
    if (h.этап == Этап::Готово || h.этап == Этап::Отменён) return std::nullopt;
    return h;
  } catch (const Error&) {
    return std::nullopt;  // a state that does not read is set aside with the rest
  }
}

// Moves the old shoot's files into a set-aside folder of their own.
void отложить(const fs::path& folder, const common::Clock& clock) {
  std::vector<std::string_view> moving;
  for (std::string_view name : layout::kСвоё)
    if (exists_here(folder / name)) moving.push_back(name);
  if (moving.empty()) return;
  const fs::path old = folder / layout::kСтарое;
  const fs::path dest = io_step([&] {
    common::files::ensure_dir(old, 0777);
    return common::files::claim_dir(old, std::to_string(сейчас(clock)));
  });
  for (std::string_view name : moving) {
    std::error_code ec;
    fs::rename(folder / name, dest / name, ec);
    if (ec)
      throw Error::io(fmt::format("не перенести {} в {}: {}", common::files::display(folder / name),
                                  common::files::display(dest), ec.message()));
  }
}

}  // namespace

void check(const script::Script& s, const world::World* world) {
  const script::Script merged = своими(s, world);
  std::vector<std::string> heroes;
  if (world)
    for (const script::Character& card : world->cast()) heroes.push_back(card.name);
  video::приёмка(merged, heroes);
  if (!world) return;
  std::vector<std::string> lines;
  for (const script::Character* hero : merged.cast())
    if (!world->portrait_url(hero->name))
      lines.push_back(fmt::format(
          "— у героя «{}» нет портрета в мире: позови virezov world portrait — человек выберет портрет и утвердит "
          "лист героя кнопками, и снимать его можно после этого. Без утверждённого лица каждый кадр рисовал бы "
          "героя заново",
          hero->name));
  if (!lines.empty()) throw Error::unfit(fmt::format("{}", fmt::join(lines, "\n")));
}

fs::path начать(const script::Script& s, const world::World* world, const fs::path& root, std::optional<Режим> mode,
                common::Clock& clock) {
  check(s, world);
  const script::Script merged = своими(s, world);
  const fs::path folder = root / video::slug(merged.title);
  io_step([&] { common::files::ensure_dir(folder, 0777); });
  const auto runner = video::занять(folder);
  // Answers write ход.json too, under this lock; the start's writes wait for them.
  const auto answers = дождаться(folder, layout::kОтвет, kЖдатьОтвет, clock);
  const std::string text = script::pretty(merged);

  if (std::optional<Ход> h = тот_же(folder, text)) {
    if (mode && mode != h->режим) {
      h->режим = mode;
      if (*mode == Режим::Сам && h->этап == Этап::Сюжет) h->этап = Этап::Опоры;
    }
    // The runner that comes next asks its question again, under a new number.
    h->ждём = false;
    h->записать(folder);
    return folder;
  }

  отложить(folder, clock);
  io_step([&] { common::files::write_shared(folder / layout::kСценарий, text); });
  Ход h;
  h.id = новый_номер(folder, clock);
  h.название = merged.title;
  if (world) h.мир = world->settings.name;
  h.режим = mode;
  h.этап = mode == Режим::Сам ? Этап::Опоры : Этап::Сюжет;
  h.начато = static_cast<std::int64_t>(сейчас(clock));
  h.выровнять(merged.shots.size());
  h.записать(folder);
  return folder;
}

Потолки потолки(const script::Script& s, const video::Models& models, std::optional<Режим> mode) {
  const Смета estimate = оценка(s, models, mode != Режим::Вручную);
  return {3 * estimate.вызовов + 6, 2 * estimate.долларов + 0.5};
}

void запомнить(const world::World& world, const script::Script& s, const common::Clock& clock) {
  world::Event event;
  event.at = static_cast<std::int64_t>(сейчас(clock));
  event.title = s.title;
  if (!common::unicode::blank(s.logline)) event.what = s.logline;
  else if (!s.shots.empty()) event.what = s.shots.front().action;
  for (const script::Character* hero : s.cast()) event.who.push_back(hero->name);
  try {
    world.remember(event);
  } catch (const world::Error&) {
    // The log is the world's memory of its reels, not part of this one: a
    // reel that was made stays made when its line cannot be written.
  }
}

}  // namespace zizada_vazuvora::shoot
