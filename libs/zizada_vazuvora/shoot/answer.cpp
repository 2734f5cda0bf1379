/*
 * Turns a pressed button or a typed correction into a change of the shoot's saved `ход.json` and a
 * reply. `ответ` parses the button, finds the shoot folder, takes the `.ответ` lock, reads the
 * state and aligns its per-shot lists to the scenario's shot count. It then checks that the shoot
 * is waiting on this question and hands the choice to `применить`, which dispatches on the stage
 * to `опора` or `приёмка`. An `Итог` with `записать` set is written back, and a non-empty `dir` in
 * the reply tells the caller which runner to start.
 */
#include "zizada_vazuvora/shoot/answer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"
#include "zizada_vazuvora/shoot/merge.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace zizada_vazuvora::shoot {

namespace {

using common::unicode::trim;
using video::Error;

// Reply to any press whose button no longer fits the shoot's state; `kРабота` answers presses that
// come while nothing is being waited on.
const std::string kУшла = "Эта кнопка уже не действует: съёмка ушла дальше";
const std::string kРабота = "Идёт работа над прошлым шагом — пришлю, как будет готово";

// Digits only (no sign, no spaces), fitting T.
template <class T>
std::optional<T> число(std::string_view s) {
  T n{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Empty input, overflow of T or trailing text all give nothing: "12x" stops at 'x', so `end`
  // falls short and the result is nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The shots of the shoot's scenario; nothing when it does not read, and then
// the per-shot lists stay as stored.
std::optional<std::size_t> кадров(const std::filesystem::path& folder) {
  // Only file and JSON errors turn into "unknown"; any other exception from reading the scenario
  // still propagates.
  try {
    return script::from_text(common::files::read(folder / layout::kСценарий)).shots.size();
  } catch (const std::system_error&) {
    return std::nullopt;  // an unreadable scenario counts no shots
  } catch (const common::json::Error&) {
    return std::nullopt;  // so does one that does not parse
  }
}

// The outcome of a choice: the answer, and whether `ход.json` is written.
struct Итог {
  Ответ ответ;
  // False for presses that change nothing, so the caller neither writes the state nor starts a
  // runner.
  bool записать = false;
};

// Passing `dir` means the runner of that folder must go on; `agent` carries a request to pass on
// instead.
Итог записано(std::string show, std::optional<std::filesystem::path> dir = std::nullopt,
              std::optional<std::string> agent = std::nullopt) {
  return {{std::move(show), std::move(agent), std::move(dir)}, true};
}

Итог не_записано(std::string show) { return {сказать(std::move(show)), false}; }

Итог опора(Ход& h, std::string_view c, std::size_t N, const std::filesystem::path& folder) {
  // One-based shot number, used only in the agent request.
  const std::uint64_t k = h.кадр + 1;
  if (c == "f")
    return записано("Напишите, что поправить в этом кадре", std::nullopt,
                    fmt::format("Хочу поправить опорный кадр {} ролика «{}». Спроси меня одной строкой, что "
                                "поменять, переведи поправку на английский и позови: ~/.ambrel/bin/virezov "
                                "reel-fix {} \"<поправка по-английски>\"",
                                k, h.название, h.id));
  if (c == "r") {
    // Asks for another batch of this shot; clearing `ждём` lets the runner, started through
    // `folder`, draw it.
    h.ещё = true;
    h.ждём = false;
    return записано(fmt::format("Рисую ещё варианты кадра {}", k), folder);
  }
  const auto n = число<std::uint64_t>(c);
  if (!n) return не_записано(kУшла);
  const std::uint64_t i = h.кадр;
  if (i >= h.варианты.size()) return не_записано("Такого варианта нет");
  const auto& variants = h.варианты[i];
  const std::uint64_t L = variants.size();
  // Batches are appended to the shot's variants, and only the last `пачка` of them were shown.
  const std::uint64_t B = std::min<std::uint64_t>(L, h.пачка);
  if (*n < 1 || *n > B) return не_записано("Такого варианта нет");
  // With an unreadable scenario the lists were left unaligned.
  if (h.выбрано.size() <= i) h.выбрано.resize(i + 1);
  // Maps the shown number onto the whole list: with L=8 and пачка=4, B=4 and button 2 picks index
  // 8-4+2-1=5; with L=3 and пачка=4, B=3 and button 2 picks index 1.
  h.выбрано[i] = variants[L - B + *n - 1];
  // Moves on to the next shot; once `кадр` reaches N, the reply says that all anchors are chosen.
  h.кадр = i + 1;
  h.ждём = false;
  return записано(
      fmt::format("Кадр {}: вариант {}. {}", i + 1, *n, i + 1 < N ? "Рисую следующий" : "Все опоры выбраны"), folder);
}

Итог приёмка(Ход& h, std::string_view c, std::size_t N, const std::filesystem::path& folder) {
  // The caller ensures `c` has at least two characters, so "ok3" gives n=3, meaning shot index 2.
  // With an unreadable scenario N is 0, and every clip is refused.
  const auto n = число<std::uint64_t>(c.substr(2));
  if (!n || *n < 1 || *n - 1 >= N || *n - 1 >= h.дубли.size() || !h.дубли[*n - 1])
    return не_записано("Такого кадра нет");
  const std::size_t shot = *n - 1;
  if (c.starts_with("re")) {
    // Dropping the clip and setting `оживить` sends the shoot back to animation, where only
    // missing clips are redone and the cost question is skipped.
    h.дубли[shot] = std::nullopt;
    h.принято[shot] = false;
    h.этап = Этап::Оживление;
    h.оживить = true;
    h.ждём = false;
    return записано(fmt::format("Переснимаю кадр {}", *n), folder);
  }
  h.принято[shot] = true;
  std::vector<std::size_t> ждут;
  for (std::size_t j = 0; j < N; ++j)
    if (!h.принято[j]) ждут.push_back(j + 1);
  // Other clips still wait: no `dir`, so no runner starts and `ждём` stays true for the remaining
  // buttons.
  if (!ждут.empty()) return записано(fmt::format("Кадр {} принят. Ждут решения: {}", *n, fmt::join(ждут, ", ")));
  h.ждём = false;
  // The runner started here finds nothing pending in acceptance and moves the shoot on to editing.
  return записано("Все кадры приняты — монтирую и озвучиваю", folder);
}

// The effect of choice `c` on a waiting, unfinished shoot.
Итог применить(Ход& h, std::string_view c, std::size_t N, const std::filesystem::path& folder) {
  // Cancel is honoured at any stage that reaches here.
  if (c == "x") {
    h.этап = Этап::Отменён;
    h.ждём = false;
    return записано("Съёмка отменена. Всё оплаченное лежит на месте");
  }
  switch (h.этап) {
    case Этап::Сюжет:
      if (c == "a") {
        h.этап = Этап::Опоры;
        h.режим = Режим::Сам;
        h.ждём = false;
        return записано("Снимаю сам, без остановок. Пришлю готовый ролик", folder);
      }
      if (c == "m") {
        // Keeps a mode that was already set and picks manual only when none is.
        if (!h.режим) h.режим = Режим::Вручную;
        h.этап = Этап::Опоры;
        h.ждём = false;
        return записано("Снимаю по шагам. Пришлю варианты опоры первого кадра", folder);
      }
      // Sends the edit to the agent with no folder, so no runner starts; the shoot stays waiting
      // at the plot stage.
      if (c == "f")
        return записано("Напишите, что поменять в сюжете", std::nullopt,
                        fmt::format("Хочу поправить сюжет ролика «{}». Спроси меня одной строкой, что поменять, "
                                    "перепиши сценарий и позови съёмку заново с тем же названием.",
                                    h.название));
      break;
    case Этап::Опоры: return опора(h, c, N, folder);
    case Этап::Оживление:
      if (c == "g") {
        h.оживить = true;
        h.ждём = false;
        return записано("Оживляю. Пришлю каждый кадр на приёмку", folder);
      }
      break;
    case Этап::Приёмка:
      if (c.size() >= 2 && (c.starts_with("ok") || c.starts_with("re"))) return приёмка(h, c, N, folder);
      break;
    case Этап::Монтаж:
    case Этап::Готово:
    case Этап::Отменён: break;
  }
  return не_записано(kУшла);
}

}  // namespace

Ответ сказать(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }

// The folder is named only when no runner holds `lock`; otherwise the running one will carry on by
// itself.
Ответ отказ(std::string text, const std::filesystem::path& folder, std::string_view lock) {
  Ответ a = сказать(std::move(text));
  if (свободен(folder, lock)) a.dir = folder;
  return a;
}

Ответ ответ(const std::filesystem::path& root, std::string_view data, common::Clock& clock) {
  const std::optional<Нажатие> кнопка = нажатие(data);
  if (!кнопка) throw Error::other(fmt::format("не разобрал кнопку «{}»", без_приставок(data)));
  const std::optional<std::filesystem::path> folder = найти(root, кнопка->id);
  if (!folder) return сказать("Эта кнопка от съёмки, которой больше нет");
  // Held until return, so reading, applying and writing form one step against other answers.
  const common::files::Lock lock = дождаться(*folder, layout::kОтвет, kЖдатьОтвет, clock);
  Ход h = Ход::прочитать(*folder);
  const std::optional<std::size_t> counted = кадров(*folder);
  if (counted) h.выровнять(*counted);
  // With no readable scenario the lists stay unaligned and N is 0, which every per-shot range
  // check then rejects.
  const std::size_t N = counted.value_or(0);

  if (h.этап == Этап::Готово || h.этап == Этап::Отменён) return сказать("Эта съёмка уже закончена");
  const std::string_view c = кнопка->выбор;
  // Every clip of one acceptance pass stays answerable, whatever its question.
  const bool clip = h.этап == Этап::Приёмка && c.size() >= 2 && (c.starts_with("ok") || c.starts_with("re"));
  // The runner has not asked anything yet, so any press here is early.
  if (!h.ждём) return отказ(kРабота, *folder, layout::kСнимается);
  // A question marked as fully sent only gets the stale reply; one that is not may need a runner
  // restarted.
  if (!clip && кнопка->вопрос != h.вопрос)
    return вопрос_ушёл(*folder, h.id, h.вопрос) ? сказать(kУшла) : отказ(kУшла, *folder, layout::kСнимается);

  Итог итог = применить(h, c, N, *folder);
  if (итог.записать) {
    h.записать(*folder);
    // A question that did not go out whole (its runner was stopped while
    // sending it) leaves the owner without some of its buttons: the runner
    // asks the rest again. One still sending it finds it marked and ends.
    if (h.ждём && !итог.ответ.dir && !вопрос_ушёл(*folder, h.id, h.вопрос)) итог.ответ.dir = *folder;
  }
  return std::move(итог.ответ);
}

Ответ поправка(const std::filesystem::path& root, std::string_view id, std::string_view text, common::Clock& clock) {
  const std::optional<std::filesystem::path> folder = найти(root, id);
  if (!folder) throw Error::other(fmt::format("съёмки {} нет", id));
  const common::files::Lock lock = дождаться(*folder, layout::kОтвет, kЖдатьОтвет, clock);
  Ход h = Ход::прочитать(*folder);
  if (h.этап != Этап::Опоры)
    throw Error::other("поправить можно опору, пока кадр на выборе; сейчас съёмка на другом шаге");
  // Grows the corrections list so the current shot has a slot.
  if (h.поправки.size() <= h.кадр) h.поправки.resize(h.кадр + 1);
  h.поправки[h.кадр] = std::string(trim(text));
  h.ещё = true;
  // Clearing `ждём` with `ещё` set lets the runner started for the returned folder redraw this
  // shot with the correction.
  h.ждём = false;
  h.записать(*folder);
  return {fmt::format("Перерисовываю кадр {} с поправкой", h.кадр + 1), std::nullopt, *folder};
}

}  // namespace zizada_vazuvora::shoot
