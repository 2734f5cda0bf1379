/*
 * Keeps a casting's state record as JSON in its folder and finds castings on disk. to_json and
 * из_текста convert between the struct and ordered JSON, with the step stored by name; записать
 * and прочитать wrap them with file access and turn file and parse failures into video::Error
 * kinds Io and Other. сохранить merges a new record with whatever answers stored since a base was
 * read, rereading and rewriting through those same conversions. ходы and все scan castings folders
 * and quietly skip folders whose record fails to read. мой tells casting button data by the 'h'
 * its id begins with.
 */
#include "zizada_vazuvora/casting/casting.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json_reader.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/scenario/world_folder.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace zizada_vazuvora::casting {

namespace json = common::json;
using video::Error;

namespace {

// The steps' names in JSON, in the enumeration's order.
constexpr std::array<std::string_view, 4> kSteps = {"Портрет", "Лист", "Утверждён", "Отменён"};

// at() throws on a value outside the four steps instead of reading past the array.
std::string_view name_of(Шаг шаг) { return kSteps.at(static_cast<std::size_t>(шаг)); }

json::OrderedJson pictures(const std::vector<Картинка>& list) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& k : list) out.push_back(shoot::to_json(k));
  return out;
}

std::vector<Картинка> read_картинки(json::Reader& r) {
  std::vector<Картинка> out;
  r.list([&](json::Reader& r) { out.push_back(shoot::read_картинка(r)); });
  return out;
}

// The castings of one castings folder that read, in listing order.
void collect(const fs::path& castings, std::vector<Найден>& out) {
  // Any entry is tried as a casting folder; stray files fail to read as records and fall into the
  // catch below.
  for (auto& entry : common::files::entries(castings)) {
    try {
      auto к = Кастинг::прочитать(entry);
      out.emplace_back(std::move(entry), std::move(к));
    } catch (const Error&) {
      // A folder without a readable record is no casting to list: the
      // listings leave out what they cannot read, without a word.
    }
  }
}

}  // namespace

std::string_view статус(Шаг шаг) {
  switch (шаг) {
    case Шаг::Портрет: return "выбор портрета";
    case Шаг::Лист: return "утверждение листа";
    case Шаг::Утверждён: return "утверждён";
    case Шаг::Отменён: return "отменён";
  }
  // Only reached for a Шаг value outside the four enumerators, for example one cast from a stray
  // number.
  return "";
}

bool активен(Шаг шаг) { return шаг == Шаг::Портрет || шаг == Шаг::Лист; }

json::OrderedJson to_json(const Кастинг& к) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = к.id;
  j["мир"] = к.мир;
  j["герой"] = к.герой;
  j["about"] = к.about;
  j["шаг"] = name_of(к.шаг);
  j["варианты"] = pictures(к.варианты);
  j["пачка"] = к.пачка;
  // Written as null rather than left out, so every record carries the same keys and reads back to
  // an empty choice.
  j["выбран"] = к.выбран ? shoot::to_json(*к.выбран) : nullptr;
  j["листы"] = pictures(к.листы);
  j["поправка"] = к.поправка;
  j["ещё"] = к.ещё;
  j["вопрос"] = к.вопрос;
  j["ждём"] = к.ждём;
  j["начато"] = к.начато;
  return j;
}

std::string текст(const Кастинг& к) { return json::pretty(to_json(к)); }

Кастинг из_текста(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) {
    Кастинг к;
    // Builds a field reader that stores into the given string; it holds a reference to that member
    // of к, so it is only good while this lambda runs.
    auto text_into = [](std::string& s) { return [&s](json::Reader& r) { s = r.string(); }; };
    json::Fields("struct Кастинг")
        .required("id", text_into(к.id))
        .required("мир", text_into(к.мир))
        .required("герой", text_into(к.герой))
        .optional("about", text_into(к.about))
        .required("шаг",
                  [&](json::Reader& r) {
                    // tag returns the position of the matched name, so the cast is right only
                    // while kSteps keeps the enumeration's order.
                    к.шаг = static_cast<Шаг>(r.tag({kSteps[0], kSteps[1], kSteps[2], kSteps[3]}));
                  })
        .optional("варианты", [&](json::Reader& r) { к.варианты = read_картинки(r); })
        .optional("пачка", [&](json::Reader& r) { к.пачка = r.u64(); })
        .optional("выбран",
                  [&](json::Reader& r) {
                    // An explicit null clears the choice; a missing key leaves it at its default,
                    // which is also empty.
                    if (r.null()) к.выбран.reset();
                    else к.выбран = shoot::read_картинка(r);
                  })
        .optional("листы", [&](json::Reader& r) { к.листы = read_картинки(r); })
        .optional("поправка", text_into(к.поправка))
        .optional("ещё", [&](json::Reader& r) { к.ещё = r.boolean(); })
        .optional("вопрос", [&](json::Reader& r) { к.вопрос = r.u32(); })
        .optional("ждём", [&](json::Reader& r) { к.ждём = r.boolean(); })
        .optional("начато", [&](json::Reader& r) { к.начато = r.i64(); })
        .read(r);
    return к;
  });
}

void Кастинг::записать(const fs::path& folder) const {
  try {
    // The record is renamed over the old one only after the temporary is written whole, which is
    // why a failed write leaves the previous record.
    common::files::write_atomic(folder / layout::kКастинг, common::files::Temporary{std::string(layout::kКастингЧасть)},
                                текст(*this));
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
}

Кастинг Кастинг::прочитать(const fs::path& folder) {
  std::string text;
  try {
    text = common::files::read(folder / layout::kКастинг);
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  try {
    return из_текста(text);
  } catch (const json::Error& e) {
    // A parse fault becomes Other with this prefix; a failed read above stays Io, so callers can
    // tell a missing file from a broken one.
    throw Error::other(fmt::format("ход кастинга не читается: {}", e.what()));
  }
}

bool сохранить(const fs::path& folder, Кастинг& к, Кастинг& база, common::Clock& clock, std::chrono::seconds limit) {
  // A casting has no per-entry lists: an answer that changed a list (a new
  // choice empties the sheets) replaces it whole.
  shoot::Хранение где{folder,
                      [&] { return to_json(Кастинг::прочитать(folder)); },
                      [&](const json::OrderedJson& merged) { из_текста(json::pretty(merged)).записать(folder); },
                      {}};
  json::OrderedJson record = to_json(к), base = to_json(база);
  const bool foreign = shoot::сохранить_слитно(где, record, base, clock, limit);
  // record now holds what was written; rereading it into к and setting база to it makes the next
  // save diff only against this state.
  к = из_текста(json::pretty(record));
  база = к;
  return foreign;
}

fs::path кастинги(const fs::path& world_dir) { return world::layout::кастинги(world_dir); }

fs::path папка(const fs::path& world_dir, std::string_view герой, std::string_view id) {
  return кастинги(world_dir) / fs::path(fmt::format("{}-{}", video::slug(герой), id));
}

std::string новый_id(const fs::path& castings_folder, const common::Clock& clock) {
  // Takes the first seven characters of the new number, so "12345678" gives the id "h1234567".
  return "h" + shoot::новый_номер(castings_folder, clock).substr(0, 7);
}

std::vector<Найден> ходы(const fs::path& worlds_root) {
  std::vector<Найден> out;
  for (const auto& world : common::files::entries(worlds_root)) collect(кастинги(world), out);
  // Descending by start second; stable_sort keeps castings that started in the same second in the
  // order the worlds and folders were listed.
  std::stable_sort(out.begin(), out.end(),
                   [](const Найден& a, const Найден& b) { return a.second.начато > b.second.начато; });
  return out;
}

std::vector<Найден> все(const world::World& world) {
  std::vector<Найден> out;
  collect(кастинги(world.dir), out);
  return out;
}

std::string сводка(const Кастинг& к) {
  std::string_view suffix;
  // Only active steps get a suffix: a portrait step still waiting gives "… [h1a2b3c4]: выбор
  // портрета — ждёт ответа человека", while an approved one ends at "утверждён".
  if (активен(к.шаг)) suffix = к.ждём ? " — ждёт ответа человека" : " — рисую";
  return fmt::format("портрет «{}» в мире «{}» [{}]: {}{}", к.герой, к.мир, к.id, статус(к.шаг), suffix);
}

bool мой(std::string_view data) {
  const std::string_view rest = shoot::без_приставок(data);
  // Data whose prefixes leave nothing behind is no casting's, which also guards front() on an
  // empty view.
  return !rest.empty() && rest.front() == 'h';
}

}  // namespace zizada_vazuvora::casting
