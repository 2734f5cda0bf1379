/*
 * Turns the owner's button presses and text corrections into changes of a stored casting, and puts
 * an approved hero into its world. `ответ` parses the button, finds the casting by id across all
 * worlds, takes the casting's answer lock and reads кастинг.json. It then checks that the casting
 * is active, waiting and on the same question, and hands off to `портрет` or `лист` by step. Each
 * of those sets the step and flags, writes the record back and returns what to tell the person.
 * `поправка` takes the same find, lock, read and write path.
 */
#include "zizada_vazuvora/casting/answer.hpp"

#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/casting/run.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/merge.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace zizada_vazuvora::casting {

using common::unicode::trim;
using video::Error;

namespace {

// The reply for a press that no longer fits: a stale question, a code that is not a number, or a
// code the sheet step does not know.
const std::string kУшёл = "Эта кнопка уже не действует: кастинг ушёл дальше";

// The casting of that id among every world's castings.
std::optional<Найден> найти(const fs::path& root, std::string_view id) {
  // `ходы` yields folder and casting pairs; the first pair whose id matches is returned.
  for (auto& found : ходы(root))
    if (found.second.id == id) return std::move(found);
  return std::nullopt;
}

// A code of decimal digits only; a number too large for 64 bits reads as
// the largest, which no variant has.
std::optional<std::uint64_t> номер(std::string_view code) {
  if (code.empty()) return std::nullopt;
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  // Only digits reach this point, so from_chars fails only on overflow: "99999999999999999999"
  // becomes UINT64_MAX, which is above any count of variants and so reads as out of range.
  if (std::from_chars(code.data(), code.data() + code.size(), n).ec != std::errc()) return UINT64_MAX;
  return n;
}

// No agent prompt; the folder names the casting whose runner the command must start.
Ответ дальше(std::string show, const fs::path& folder) { return {std::move(show), std::nullopt, folder}; }

Ответ портрет(Кастинг& к, std::string_view code, const fs::path& folder) {
  if (code == "f") {
    к.записать(folder);
    return {"Напишите, что поправить в портрете",
            fmt::format("Хочу поправить портрет героя «{}». Спроси меня одной строкой, что поменять, переведи "
                        "поправку на английский и позови: ~/.ambrel/bin/virezov reel-fix {} \"<поправка "
                        "по-английски>\"",
                        к.герой, к.id),
            std::nullopt};
  }
  // More variants are asked for: `ещё` is set and `ждём` is cleared, so later presses are turned
  // away as drawing until the runner asks again.
  if (code == "r") {
    к.ещё = true;
    к.ждём = false;
    к.записать(folder);
    return дальше("Рисую ещё варианты портрета", folder);
  }
  const auto k = номер(code);
  if (!k) return сказать(kУшёл);
  // The buttons number only the last `w` variants shown, starting at 1: with 7 variants and w = 3,
  // button 2 picks variants[7 − 3 + 2 − 1] = variants[5].
  const std::size_t w = показано(к);
  if (*k < 1 || *k > w) return сказать("Такого варианта нет");
  к.выбран = к.варианты[к.варианты.size() - w + *k - 1];
  // Sheets drawn for an earlier portrait are dropped before the casting moves to the sheet step.
  к.листы.clear();
  к.шаг = Шаг::Лист;
  к.ещё = false;
  к.ждём = false;
  к.записать(folder);
  return дальше(fmt::format("Беру вариант {}. Рисую лист героя", *k), folder);
}

Ответ лист(Кастинг& к, std::string_view code, const fs::path& root, const fs::path& folder, common::Clock& clock) {
  // Going back does not clear `выбран` or `листы`; only the step and the flags change.
  if (code == "b") {
    к.шаг = Шаг::Портрет;
    к.ещё = false;
    к.ждём = false;
    к.записать(folder);
    return дальше("Пришлю варианты портрета ещё раз", folder);
  }
  if (code == "r") {
    к.ещё = true;
    к.ждём = false;
    к.записать(folder);
    return дальше("Рисую другой лист", folder);
  }
  // The sheet step knows only b, r and ok; any other code is a stale button.
  if (code != "ok") return сказать(kУшёл);
  std::optional<world::World> w;
  try {
    // A failed world lookup throws before anything is written, so the casting keeps waiting for
    // ok.
    w = world::World::find(root, к.мир);
  } catch (const world::Error& e) {
    throw Error::other(e.what());
  }
  // The pictures go into the world before the step is stored as Утверждён; if `утвердить` throws,
  // the record stays unwritten.
  утвердить(*w, к, clock);
  к.шаг = Шаг::Утверждён;
  к.ждём = false;
  к.записать(folder);
  return {
      fmt::format("Герой «{}» утверждён: портрет и лист лежат в мире «{}», съёмки возьмут его сами", к.герой, к.мир),
      fmt::format("Герой «{}» утверждён в мире «{}». Если ролик ждал этого героя — позови съёмку снова тем же "
                  "сценарием; если нет — просто скажи, что герой готов.",
                  к.герой, к.мир),
      std::nullopt};
}

// A new file beside `target` holding `bytes`, which replaces the target
// only when it is committed (synced, then renamed).
void приготовить(std::deque<common::files::Replacement>& out, const fs::path& target, std::string_view bytes) {
  out.emplace_back(target, 0666, common::files::Replacement::Umask::Applied).write(bytes);
}

}  // namespace

Ответ ответ(const fs::path& root, std::string_view data, common::Clock& clock) {
  const std::optional<shoot::Нажатие> кнопка = shoot::нажатие(data);
  if (!кнопка) throw Error::other(fmt::format("не разобрал кнопку «{}»", shoot::без_приставок(data)));
  const std::optional<Найден> found = найти(root, кнопка->id);
  if (!found) return сказать("Эта кнопка от кастинга, которого больше нет");
  const fs::path& folder = found->first;
  // The lock lives until the function returns, covering the read and every write below.
  const auto lock = shoot::дождаться(folder, layout::kОтвет, shoot::kЖдатьОтвет, clock);
  Кастинг к = Кастинг::прочитать(folder);

  if (!активен(к.шаг)) return сказать("Этот кастинг уже закончен");
  if (!к.ждём) return shoot::отказ("Рисую — пришлю, как будет готово", folder, layout::kРисуется);
  if (кнопка->вопрос != к.вопрос)
    return shoot::вопрос_ушёл(folder, к.id, к.вопрос) ? сказать(kУшёл) : shoot::отказ(kУшёл, folder, layout::kРисуется);
  // x cancels from either step, and the world's files are not touched.
  if (кнопка->выбор == "x") {
    к.шаг = Шаг::Отменён;
    к.ждём = false;
    к.записать(folder);
    return сказать("Кастинг отменён. Прежний портрет героя не тронут");
  }
  // Every other active step is handled as the sheet step.
  if (к.шаг == Шаг::Портрет) return портрет(к, кнопка->выбор, folder);
  return лист(к, кнопка->выбор, root, folder, clock);
}

Ответ поправка(const fs::path& root, std::string_view id, std::string_view text, common::Clock& clock) {
  const std::optional<Найден> found = найти(root, id);
  if (!found) throw Error::other(fmt::format("кастинга {} нет", id));
  const fs::path& folder = found->first;
  const auto lock = shoot::дождаться(folder, layout::kОтвет, shoot::kЖдатьОтвет, clock);
  Кастинг к = Кастинг::прочитать(folder);
  if (к.шаг != Шаг::Портрет)
    throw Error::other("поправить можно портрет, пока он на выборе; сейчас кастинг на другом шаге");
  к.поправка = std::string(trim(text));
  к.ещё = true;
  к.ждём = false;
  к.записать(folder);
  return дальше(fmt::format("Перерисовываю портрет «{}» с поправкой", к.герой), folder);
}

void утвердить(const world::World& world, const Кастинг& к, common::Clock& clock) {
  // Both checks run before any file is read or written.
  if (!к.выбран) throw Error::other("портрет не выбран");
  if (к.листы.empty()) throw Error::other("листа нет");
  const world::Pictures portrait = world.portrait(к.герой);
  const world::Pictures sheet = world.sheet(к.герой);

  // Every new file is written beside its target before the old pair moves,
  // so a copy that fails leaves the hero the pictures it had.
  std::deque<common::files::Replacement> ready;
  // A deque keeps the Replacements already staged in place while more are added.
  video::io_step([&] {
    // Stray temporary files in the portrait's folder are swept away before new ones are made.
    common::files::sweep_temporaries(portrait.image.parent_path());
    приготовить(ready, portrait.image, common::files::read(к.выбран->файл));
    приготовить(ready, portrait.link, к.выбран->url);
    // Only the newest sheet is installed.
    приготовить(ready, sheet.image, common::files::read(к.листы.back().файл));
    приготовить(ready, sheet.link, к.листы.back().url);
  });
  try {
    // If this throws, the staged Replacements are never committed and every target keeps its old
    // contents.
    world.в_старое(к.герой, clock);
  } catch (const world::Error& e) {
    throw Error::other(fmt::format("прежний портрет не отложился: {}", e.what()));
  }
  video::io_step([&] {
    // Commits run in staging order: portrait image, portrait link, sheet image, sheet link.
    for (auto& r : ready) r.commit();
  });
}

}  // namespace zizada_vazuvora::casting
