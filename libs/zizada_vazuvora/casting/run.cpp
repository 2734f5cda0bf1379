#include "zizada_vazuvora/casting/run.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/casting/pictures.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/merge.hpp"
#include "zizada_vazuvora/shoot/run.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::casting {

using common::unicode::trim;
using video::Error;

namespace {

// One runner pass: the record as the pass keeps it and as it last read or
// saved it.
struct Проход {
  fs::path folder;
  std::string key;
  const world::World& world;
  shoot::Зритель& viewer;
  const shoot::Среда& среда;
  Кастинг к, база;

  bool сохранить() { return casting::сохранить(folder, к, база, *среда.clock); }

  // Lets the paid requests of `drawn` go, those whose pictures the saved
  // record holds; one the merge gave way on is taken up again, unpaid, by
  // the next drawing of the same number.
  void отпустить(const std::vector<Картинка>& drawn, const std::vector<Картинка>& kept) {
    for (const auto& p : drawn)
      if (std::find(kept.begin(), kept.end(), p) != kept.end()) shoot::отпустить(shoot::билет(p.файл));
  }

  void показать(std::string caption, std::vector<fs::path> files) {
    try {
      viewer.картинки(caption, files);
    } catch (const std::runtime_error& e) {
      throw Error::not_delivered(e.what());
    }
  }

  // What a pass that ended early tells its caller; `прервана` says an answer
  // came while it drew.
  bool прервана = false;
  bool итог() const { return !активен(к.шаг); }

  bool портрет();
  bool лист();
};

bool Проход::портрет() {
  if (к.варианты.empty() || к.ещё) {
    const std::string correction(trim(к.поправка));
    const std::vector<Картинка> drawn = портреты(среда, key, world, к, folder, kПачка);
    к.варианты.insert(к.варианты.end(), drawn.begin(), drawn.end());
    к.пачка = drawn.size();
    к.ещё = false;
    const bool answered = сохранить();
    отпустить(drawn, к.варианты);
    if (answered) {
      прервана = true;
      // A correction that came while the batch was drawn asks for another
      // batch; its `ещё` reads as unchanged when this pass began with `ещё`
      // set, so the changed correction says it.
      if (к.шаг == Шаг::Портрет && trim(к.поправка) != correction && !к.ещё) {
        к.ещё = true;
        сохранить();
      }
      return итог();
    }
  }
  const std::size_t w = показано(к);
  std::vector<fs::path> files;
  for (std::size_t i = к.варианты.size() - w; i < к.варианты.size(); ++i) files.push_back(к.варианты[i].файл);
  показать(fmt::format("«{}» — варианты портрета", к.герой), std::move(files));
  Кнопки rows(1);
  for (std::size_t k = 1; k <= w; ++k) rows[0].emplace_back(shoot::клавиша(k), std::to_string(k));
  rows.push_back({{"🔄 Ещё варианты", "r"}, {"✏ Поправить", "f"}});
  rows.push_back({{"✖ Отмена", "x"}});
  const std::string text = fmt::format(
      "Портрет героя «{}» для мира «{}». Какой берём? По нему нарисую лист — его же с пяти сторон.", к.герой, к.мир);
  if (!спросить(к, база, folder, viewer, text, rows, *среда.clock)) return итог();
  return false;
}

bool Проход::лист() {
  if (к.листы.empty() || к.ещё) {
    const Картинка drawn = casting::лист(среда, key, к, folder);
    к.листы.push_back(drawn);
    к.ещё = false;
    const bool answered = сохранить();
    отпустить({drawn}, к.листы);
    if (answered) {
      прервана = true;
      return итог();
    }
  }
  if (к.листы.empty()) throw Error::other("листа нет");
  показать(fmt::format("«{}» — лист героя", к.герой), {к.листы.back().файл});
  const Кнопки rows = {
      {{"✓ Утвердить героя", "ok"}}, {{"🔄 Другой лист", "r"}, {"↩ Другой портрет", "b"}}, {{"✖ Отмена", "x"}}};
  const std::string text =
      "Лист героя: тот же человек с пяти сторон. Утверждаем? Портрет и лист лягут в мир, и все съёмки будут брать "
      "героя по ним.";
  if (!спросить(к, база, folder, viewer, text, rows, *среда.clock)) return итог();
  return false;
}

// Waits for an answer to a question that went out whole; one saved as asked
// whose messages did not all go out is asked again by the pass.
bool ждёт(const fs::path& folder, const Кастинг& к) { return к.ждём && shoot::вопрос_ушёл(folder, к.id, к.вопрос); }

}  // namespace

std::size_t показано(const Кастинг& к) {
  const std::size_t n = к.варианты.size();
  if (к.пачка == 0) return std::min<std::size_t>(1, n);
  return static_cast<std::size_t>(std::min<std::uint64_t>(к.пачка, n));
}

fs::path начать(const world::World& world, std::string_view name, std::string_view about, bool заново,
                common::Clock& clock) {
  const auto card = world.character(name);
  if (!card)
    throw Error::unfit(fmt::format(
        "— героя «{}» нет в мире: заведи карточку (virezov world character) — портрет рисуется по ней", name));
  const std::string& hero = card->name;
  if (!заново && world.portrait_url(hero))
    throw Error::other(
        fmt::format("у героя «{}» уже есть утверждённый портрет. Перерисовать его можно только по прямой просьбе "
                    "человека: virezov world portrait … --заново",
                    hero));
  const std::string wanted(trim(about));

  for (const auto& [folder, found] : все(world)) {
    if (found.герой != hero || !активен(found.шаг)) continue;
    const auto lock = shoot::дождаться(folder, layout::kОтвет, shoot::kЖдатьОтвет, clock);
    Кастинг к = Кастинг::прочитать(folder);
    // Finished while the lock was waited for: nothing to take up or cancel.
    if (!активен(к.шаг)) break;
    к.ждём = false;
    if (trim(к.about) == wanted) {
      к.записать(folder);
      return folder;
    }
    к.шаг = Шаг::Отменён;
    к.записать(folder);
    break;
  }

  Кастинг к;
  к.id = новый_id(кастинги(world.dir), clock);
  к.мир = world.settings.name;
  к.герой = hero;
  к.about = wanted;
  к.начато = static_cast<std::int64_t>(shoot::сейчас(clock));
  const fs::path folder = папка(world.dir, hero, к.id);
  video::io_step([&] { common::files::ensure_dir(folder); });
  const auto lock = shoot::дождаться(folder, layout::kОтвет, shoot::kЖдатьОтвет, clock);
  к.записать(folder);
  return folder;
}

bool продолжить(const fs::path& folder, const std::string& key, const world::World& world, shoot::Зритель& viewer,
                const shoot::Среда& среда) {
  if (common::unicode::blank(key)) throw Error::no_key();
  const auto runner = shoot::занять(folder, layout::kРисуется, kЖдатьРисунок, *среда.clock);
  shoot::settle(среда);
  Кастинг к = Кастинг::прочитать(folder);
  if (!активен(к.шаг)) return true;
  if (ждёт(folder, к)) return false;

  try {
    // The downloads make a client each; one made here first says at once
    // when none can be.
    (void)среда.client(std::chrono::seconds(120));
  } catch (const dedivu_duze::net::Error& e) {
    throw Error::net(e.what());
  }
  for (;;) {
    const auto task = dedivu_duze::spend::Задача::начать(fmt::format("кастинг героя «{}»", к.герой), kПотолок,
                                                         kВызовов);
    const Кастинг база = к;
    if (к.ждём) {
      // Saved as asked, but not all of the question went out: the pass shows
      // and asks as it did, and its raise brings `вопрос` back to the number
      // the stored record waits on, so the buttons already sent stay good.
      common::out::line("вопрос {} ушёл не весь — задаю его снова", к.вопрос);
      к.ждём = false;
      --к.вопрос;
    }
    Проход pass{folder, key, world, viewer, среда, к, база};
    const bool done = к.шаг == Шаг::Портрет ? pass.портрет() : pass.лист();
    if (done) return true;
    // An answer may have come while the pass drew or while its question went
    // out, and the runner it started waits only so long for this lock: the
    // pass that holds the lock does what the answer asked for.
    const std::uint32_t asked = pass.к.вопрос;
    к = Кастинг::прочитать(folder);
    if (!активен(к.шаг)) return true;
    if (к.ждём && к.вопрос <= asked) return false;
  }
}

bool спросить(Кастинг& к, Кастинг& база, const fs::path& folder, shoot::Зритель& viewer, std::string_view text,
              const Кнопки& rows, common::Clock& clock) {
  ++к.вопрос;
  shoot::Ряды buttons;
  for (const auto& row : rows) {
    auto& made = buttons.emplace_back();
    for (const auto& [label, code] : row) made.emplace_back(label, shoot::кнопка(к.id, к.вопрос, code));
  }
  к.ждём = true;
  if (сохранить(folder, к, база, clock)) {
    // An answer came first: this question is not sent, and nothing waits for it.
    к.ждём = false;
    сохранить(folder, к, база, clock);
    return false;
  }
  try {
    viewer.спросить(text, buttons);
  } catch (const std::runtime_error& e) {
    к.ждём = false;
    сохранить(folder, к, база, clock);
    throw Error::not_delivered(e.what());
  }
  shoot::отметить_вопрос(folder, к.id, к.вопрос);
  return true;
}

}  // namespace zizada_vazuvora::casting
