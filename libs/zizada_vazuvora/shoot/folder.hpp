// The names in a shoot folder. Shoots live side by side under the shoot root,
// `корень(data_dir)`, one folder per scenario title. Every module that reads
// or writes a shoot's files takes their names from here; none spells them.
//
//   ход.json             the shoot's state; ход.json.часть while it is replaced
//   сценарий.json        the scenario as merged with its world
//   опоры/, герои/       anchor stills; hero portraits of a shoot outside a world
//   дубли/, кадры/       animated takes; the clips prepared for assembly
//   голос/               the voice-over
//   ролик.mp4, отчёт.md  the reel and its report
//   старое/              what earlier shoots of the folder left, one subfolder each
//   .снимается, .ответ   the runner's lock and the answers' lock
//   вопрос.ушёл          "{id}:{вопрос}" of the last question sent whole
//   съёмка.log           the detached runners' output
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zizada_vazuvora::shoot::layout {

inline constexpr std::string_view kХод = "ход.json";
inline constexpr std::string_view kХодЧасть = "ход.json.часть";
inline constexpr std::string_view kСценарий = "сценарий.json";
inline constexpr std::string_view kОпоры = "опоры";
inline constexpr std::string_view kГерои = "герои";
inline constexpr std::string_view kДубли = "дубли";
inline constexpr std::string_view kКадры = "кадры";
inline constexpr std::string_view kГолос = "голос";
inline constexpr std::string_view kРолик = "ролик.mp4";
inline constexpr std::string_view kОтчёт = "отчёт.md";
inline constexpr std::string_view kСтарое = "старое";
inline constexpr std::string_view kСнимается = ".снимается";
// The lock of every writer of a shared record; a casting's folder has one by
// the same name.
inline constexpr std::string_view kОтвет = ".ответ";
inline constexpr std::string_view kЖурнал = "съёмка.log";
// The marker that a question went out whole (state.hpp); a casting's folder
// has one by the same name. Not set aside: it names its shoot's id.
inline constexpr std::string_view kВопросУшёл = "вопрос.ушёл";

// What a shoot leaves in its folder, set aside in this order when another
// starts there. Lock files, the runner's log, the voice lines (reused by
// text) and earlier set-asides stay.
inline constexpr std::array<std::string_view, 8> kСвоё = {kХод,   kСценарий, kОпоры, kДубли,
                                                          kКадры, kГерои,    kРолик, kОтчёт};

// The shoot root: the folder "video" of the data folder.
inline std::filesystem::path корень(const std::filesystem::path& data_dir) { return data_dir / "video"; }

// n of a numbered file name "{head}{n}{tail}" (n in decimal digits); none for
// any other name.
inline std::optional<std::uint64_t> номер(std::string_view name, std::string_view head, std::string_view tail) {
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return {};
  const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  return n;
}

}  // namespace zizada_vazuvora::shoot::layout
