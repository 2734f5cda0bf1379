/*
 * Reads the shoot records kept under a shoots' folder and describes them. `ходы` reads every entry
 * into a list sorted newest first, and `найти` walks that same list, so each lookup reads every
 * record again. `сводка` turns one record into its status line. `своими` and `размер` stand apart:
 * one adjusts a scenario by a world, the other picks a picture size for an aspect.
 */
#include "zizada_vazuvora/shoot/listing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/scenario/world.hpp"

namespace zizada_vazuvora::shoot {

std::vector<std::pair<fs::path, Ход>> ходы(const fs::path& shoots) {
  std::vector<std::pair<fs::path, Ход>> out;
  for (const fs::path& entry : common::files::entries(shoots)) {
    try {
      out.emplace_back(entry, Ход::прочитать(entry));
    } catch (const std::exception&) {
      // Whatever does not read as a shoot is not one: the listing leaves it
      // out, and the commands that name a shoot report their own faults.
    }
  }
  // Descending by `начато`; stable, so shoots with equal starts keep the order `entries` gave
  // them.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.начато > b.second.начато; });
  return out;
}

std::optional<fs::path> найти(const fs::path& shoots, std::string_view id) {
  if (common::unicode::blank(id)) return std::nullopt;
  // The list is newest first, so the first match wins: with one id started at 100 and at 200, the
  // folder of the 200 one is returned.
  for (auto& [folder, h] : ходы(shoots))
    if (h.id == id) return folder;
  return std::nullopt;
}

std::string сводка(const Ход& h) {
  const char* mode = !h.режим ? "режим не выбран" : *h.режим == Режим::Сам ? "сам" : "вручную";
  std::string stage;
  switch (h.этап) {
    case Этап::Сюжет: stage = "сюжет у человека"; break;
    // `кадр` counts from zero and is shown from one: кадр 2 gives "опора кадра 3".
    case Этап::Опоры: stage = fmt::format("опора кадра {}", h.кадр + 1); break;
    case Этап::Оживление: stage = "оживление"; break;
    case Этап::Приёмка:
      // Counts the true entries: {true, false, true} gives "принято 2 из 3", and an empty list
      // gives "0 из 0".
      stage = fmt::format("приёмка: принято {} из {}", std::count(h.принято.begin(), h.принято.end(), true),
                          h.принято.size());
      break;
    case Этап::Монтаж: stage = "монтаж"; break;
    case Этап::Готово: stage = "готов"; break;
    case Этап::Отменён: stage = "отменён"; break;
  }
  // Finished and cancelled shoots get no suffix, even when `ждём` is still set.
  const bool open = h.этап != Этап::Готово && h.этап != Этап::Отменён;
  const char* suffix = !open ? "" : h.ждём ? " — ждёт ответа человека" : " — в работе";
  return fmt::format("«{}» [{}] {}: {}{}", h.название, h.id, mode, stage, suffix);
}

script::Script своими(const script::Script& s, const world::World* world) {
  if (!world) return s.clone();
  // Heroes come from the world first, then the style is filled from the world's.
  return s.with_cast_from(world->cast()).with_style_from(world->style());
}

common::json::Json размер(std::string_view aspect) {
  const std::string_view a = common::unicode::trim(aspect);
  if (a == "1:1") return {{"width", 2048}, {"height", 2048}};
  if (a == "16:9") return {{"width", 2560}, {"height", 1440}};
  // The fallback also takes "9:16", an empty aspect and near misses such as "16:10" or "16 : 9".
  return {{"width", 1440}, {"height", 2560}};
}

}  // namespace zizada_vazuvora::shoot
