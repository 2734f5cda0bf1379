// The names in a casting folder, `{world}/персонажи/кастинг/{hero slug}-{id}`
// (the castings folder is the world's: world_folder.hpp). Every module that
// reads or writes a casting's files takes their names from here; none spells
// them.
//
//   кастинг.json                 the casting's state; кастинг.json.часть while it is replaced
//   портрет-{n}.jpg, .запрос     portrait variant n and the ticket of its paid request
//   лист-{n}.jpg, .запрос        sheet n since the last portrait choice, and its ticket
//   .рисуется, .ответ            the runner's lock and the answers' lock
//   вопрос.ушёл                  "{id}:{вопрос}" of the last question sent whole
//   съёмка.log                   the detached runners' output
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zizada_vazuvora/shoot/folder.hpp"

namespace zizada_vazuvora::casting::layout {

inline constexpr std::string_view kКастинг = "кастинг.json";
inline constexpr std::string_view kКастингЧасть = "кастинг.json.часть";
inline constexpr std::string_view kПортрет = "портрет";
inline constexpr std::string_view kЛист = "лист";
inline constexpr std::string_view kРисуется = ".рисуется";
// The same lock as a shoot's: a record's merged save takes it by this name.
inline constexpr std::string_view kОтвет = shoot::layout::kОтвет;
inline constexpr std::string_view kЖурнал = shoot::layout::kЖурнал;
// Written and read by the shoot's helpers (shoot/state.hpp).
inline constexpr std::string_view kВопросУшёл = shoot::layout::kВопросУшёл;

// The picture and the ticket of number `n` of a kind (kПортрет or kЛист).
inline std::string картинка(std::string_view kind, std::size_t n) { return fmt::format("{}-{}.jpg", kind, n); }
inline std::string запрос(std::string_view kind, std::size_t n) { return fmt::format("{}-{}.запрос", kind, n); }

// n of the file name `картинка(kind, n)`; none for any other name.
inline std::optional<std::size_t> номер(std::string_view kind, std::string_view name) {
  return shoot::layout::номер(name, fmt::format("{}-", kind), ".jpg");
}

}  // namespace zizada_vazuvora::casting::layout
