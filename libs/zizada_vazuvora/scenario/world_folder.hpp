// The names in a world folder. Worlds live side by side under the worlds
// root, `корень(data_dir)`, one folder per world name. Every module that reads
// or writes a world's files takes their names from here; none spells them.
//
//   мир.json               the world's settings
//   лор.md                 free-text lore
//   события.jsonl          the event log
//   персонажи/             hero cards, approved portraits and sheets
//   персонажи/старое/      portraits and sheets set aside by a later approval
//   персонажи/кастинг/     the hero castings of the world
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zizada_vazuvora::world::layout {

inline constexpr std::string_view kМир = "мир.json";
inline constexpr std::string_view kЛор = "лор.md";
inline constexpr std::string_view kСобытия = "события.jsonl";
inline constexpr std::string_view kПерсонажи = "персонажи";
inline constexpr std::string_view kСтарое = "старое";
inline constexpr std::string_view kКастинг = "кастинг";

// A hero's files in `персонажи`, after the slug of the hero's name: the card,
// the approved portrait and sheet, each picture with its provider link.
inline std::string карточка(std::string_view slug) { return std::string(slug) + ".json"; }
inline std::string портрет(std::string_view slug) { return std::string(slug) + ".jpg"; }
inline std::string портрет_ссылка(std::string_view slug) { return std::string(slug) + ".ссылка"; }
inline std::string лист(std::string_view slug) { return std::string(slug) + ".лист.jpg"; }
inline std::string лист_ссылка(std::string_view slug) { return std::string(slug) + ".лист.ссылка"; }

// The worlds root: the folder "миры" of the data folder.
inline std::filesystem::path корень(const std::filesystem::path& data_dir) { return data_dir / "миры"; }

// The folder of a world's heroes and the folder of its castings.
inline std::filesystem::path персонажи(const std::filesystem::path& world_dir) { return world_dir / kПерсонажи; }
inline std::filesystem::path кастинги(const std::filesystem::path& world_dir) {
  return персонажи(world_dir) / kКастинг;
}

}  // namespace zizada_vazuvora::world::layout
