/*
 * Turns the shoot record Ход into an ordered JSON object and back, and stores it as ход.json in
 * the shoot's folder. Writing and reading go through the same pair, текст and ход_из_текста, so a
 * record that is read writes the same bytes again. сохранить works on the JSON forms of the
 * runner's record and its base. It hands them to сохранить_слитно together with a loader that
 * reads the folder fresh and a storer that parses the merged object back before writing it. Beside
 * these sit the marker of the last question sent and the cost estimate of a scenario.
 */
#include "zizada_vazuvora/shoot/state.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/out.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::shoot {

namespace json = common::json;
using video::Error;

namespace {

// The per-shot lists, merged entry by entry by a save.
const std::vector<std::string> kПоКадрам = {"варианты", "выбрано", "поправки", "дубли", "принято"};

// An absent value becomes JSON null and a present one goes through the to_json overload for T.
// Each entry of выбрано is written this way, so every shot keeps its slot in the array.
template <class T>
json::OrderedJson optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_json(*v);
}

// A path is stored as a plain JSON string and read back from that same text.
fs::path read_path(json::Reader& r) { return fs::path(r.string()); }

}  // namespace

// The ordered JSON keeps insertion order, so файл always comes before url. This fixes the byte
// layout of every picture in the file.
json::OrderedJson to_json(const Картинка& p) {
  json::OrderedJson j = json::OrderedJson::object();
  j["файл"] = p.файл.string();
  j["url"] = p.url;
  return j;
}

// Both keys are required, so {"файл": "x"} is refused with the reader's positioned "missing field
// `url`".
Картинка read_картинка(json::Reader& r) {
  Картинка p;
  json::Fields("struct Картинка")
      .required("файл", [&](json::Reader& r) { p.файл = read_path(r); })
      .required("url", [&](json::Reader& r) { p.url = r.string(); })
      .read(r);
  return p;
}

// These names must match the tag list in ход_из_текста letter for letter, or a written stage will
// not read back.
std::string_view text(Этап e) {
  switch (e) {
    case Этап::Сюжет: return "Сюжет";
    case Этап::Опоры: return "Опоры";
    case Этап::Оживление: return "Оживление";
    case Этап::Приёмка: return "Приёмка";
    case Этап::Монтаж: return "Монтаж";
    case Этап::Готово: return "Готово";
    case Этап::Отменён: return "Отменён";
  }
  // Reached only by a value outside the seven enumerators. Such a value is written as the first
  // stage instead of failing.
  return "Сюжет";
}

// Every value other than Сам is written as Вручную.
std::string_view text(Режим m) { return m == Режим::Сам ? "Сам" : "Вручную"; }

// All 18 keys are written every time, in declared order, with absent optionals as null. Two equal
// records therefore give byte-equal text, and the merge in сохранить can compare fields of these
// forms.
json::OrderedJson to_json(const Ход& h) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = h.id;
  j["название"] = h.название;
  j["мир"] = h.мир ? json::OrderedJson(*h.мир) : json::OrderedJson(nullptr);
  j["режим"] = h.режим ? json::OrderedJson(text(*h.режим)) : json::OrderedJson(nullptr);
  j["этап"] = text(h.этап);
  j["кадр"] = h.кадр;
  // Each shot's variants become an inner array, and a shot with none stays []. This keeps index i
  // of every per-shot list pointing at shot i.
  json::OrderedJson variants = json::OrderedJson::array();
  for (const auto& shot : h.варианты) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& p : shot) list.push_back(to_json(p));
    variants.push_back(std::move(list));
  }
  j["варианты"] = std::move(variants);
  j["пачка"] = h.пачка;
  json::OrderedJson chosen = json::OrderedJson::array();
  for (const auto& p : h.выбрано) chosen.push_back(optional_json(p));
  j["выбрано"] = std::move(chosen);
  json::OrderedJson fixes = json::OrderedJson::array();
  for (const auto& f : h.поправки) fixes.push_back(f);
  j["поправки"] = std::move(fixes);
  j["ещё"] = h.ещё;
  json::OrderedJson takes = json::OrderedJson::array();
  // A missing take is written as null, so its slot is kept.
  for (const auto& t : h.дубли) takes.push_back(t ? json::OrderedJson(t->string()) : json::OrderedJson(nullptr));
  j["дубли"] = std::move(takes);
  json::OrderedJson accepted = json::OrderedJson::array();
  for (bool a : h.принято) accepted.push_back(a);
  j["принято"] = std::move(accepted);
  j["оживить"] = h.оживить;
  j["озвучено"] = h.озвучено;
  j["вопрос"] = h.вопрос;
  j["ждём"] = h.ждём;
  j["начато"] = h.начато;
  return j;
}

// These are the exact bytes that записать puts on disk, and the bytes the merge storer parses
// back.
std::string текст(const Ход& h) { return json::pretty(to_json(h)); }

// Starts from a default Ход, so every optional key that is absent keeps the struct's default. Each
// callback fills the one field named by its key.
Ход ход_из_текста(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) {
    Ход h;
    // Builds a callback that stores a boolean into the given member. The member is captured by
    // reference, which stays valid because h outlives the read.
    auto flag = [](bool& into) { return [&into](json::Reader& r) { into = r.boolean(); }; };
    json::Fields("struct Ход")
        .required("id", [&](json::Reader& r) { h.id = r.string(); })
        .required("название", [&](json::Reader& r) { h.название = r.string(); })
        .optional("мир",
                  [&](json::Reader& r) {
                    if (r.null()) h.мир.reset();
                    else h.мир = r.string();
                  })
        .optional("режим",
                  [&](json::Reader& r) {
                    // The index of the matched tag is cast straight to the enum, so this list must
                    // follow the enum's declared order.
                    if (r.null()) h.режим.reset();
                    else h.режим = static_cast<Режим>(r.tag({"Вручную", "Сам"}));
                  })
        .required("этап",
                  [&](json::Reader& r) {
                    // "Приёмка" is index 3, which is Этап::Приёмка in declared order. A name in
                    // another letter case, such as "сюжет", is refused.
                    h.этап = static_cast<Этап>(
                        r.tag({"Сюжет", "Опоры", "Оживление", "Приёмка", "Монтаж", "Готово", "Отменён"}));
                  })
        .optional("кадр", [&](json::Reader& r) { h.кадр = r.u64(); })
        .optional("варианты",
                  [&](json::Reader& r) {
                    h.варианты.clear();
                    r.list([&](json::Reader& r) {
                      // The inner list is filled in place through the reference that emplace_back
                      // returns.
                      auto& shot = h.варианты.emplace_back();
                      r.list([&](json::Reader& r) { shot.push_back(read_картинка(r)); });
                    });
                  })
        .optional("пачка", [&](json::Reader& r) { h.пачка = r.u64(); })
        .optional("выбрано",
                  [&](json::Reader& r) {
                    h.выбрано.clear();
                    r.list([&](json::Reader& r) {
                      // A null gives an empty optional, so the slot for that shot is kept.
                      if (r.null()) h.выбрано.emplace_back();
                      else h.выбрано.emplace_back(read_картинка(r));
                    });
                  })
        .optional("поправки",
                  [&](json::Reader& r) {
                    h.поправки.clear();
                    r.list([&](json::Reader& r) { h.поправки.push_back(r.string()); });
                  })
        .optional("ещё", flag(h.ещё))
        .optional("дубли",
                  [&](json::Reader& r) {
                    h.дубли.clear();
                    r.list([&](json::Reader& r) {
                      if (r.null()) h.дубли.emplace_back();
                      else h.дубли.emplace_back(read_path(r));
                    });
                  })
        .optional("принято",
                  [&](json::Reader& r) {
                    h.принято.clear();
                    r.list([&](json::Reader& r) { h.принято.push_back(r.boolean()); });
                  })
        .optional("оживить", flag(h.оживить))
        .optional("озвучено", flag(h.озвучено))
        .optional("вопрос", [&](json::Reader& r) { h.вопрос = r.u32(); })
        .optional("ждём", flag(h.ждём))
        .optional("начато", [&](json::Reader& r) { h.начато = r.i64(); })
        .read(r);
    return h;
  });
}

void Ход::записать(const fs::path& folder) const {
  try {
    // The shoot's start makes the folder; a writer that finds none was given
    // a wrong one and must not leave a shoot behind there.
    struct stat st {};
    // A missing folder fails here, and errno is read right after the failing stat, so the message
    // carries its cause.
    if (::stat(folder.c_str(), &st) != 0) {
      throw std::system_error(errno, std::generic_category(), fmt::format("cannot open folder {}", folder.string()));
    }
    // A path that exists but is not a directory is refused with ENOTDIR before any temporary is
    // written beside it.
    if (!S_ISDIR(st.st_mode)) {
      throw std::system_error(ENOTDIR, std::generic_category(), fmt::format("cannot open folder {}", folder.string()));
    }
    common::files::write_atomic(folder / layout::kХод, common::files::Temporary{std::string(layout::kХодЧасть)},
                                текст(*this));
  } catch (const std::system_error& e) {
    // Every filesystem fault, from the checks above or from the write, leaves as a video::Error of
    // kind Io.
    throw Error::io(e.what());
  }
}

// The read and the parse are caught separately. A file that cannot be read becomes Io, while a
// file that reads but does not parse becomes Other, carrying the reader's message.
Ход Ход::прочитать(const fs::path& folder) {
  std::string bytes;
  try {
    bytes = common::files::read(folder / layout::kХод);
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  try {
    return ход_из_текста(bytes);
  } catch (const json::Error& e) {
    throw Error::other(fmt::format("ход съёмки не читается: {}", e.what()));
  }
}

// resize drops entries past shots and appends defaults: an empty variant list, no choice, an empty
// correction, no take and a false acceptance. Fields outside the five lists are left as they were.
void Ход::выровнять(std::size_t shots) {
  варианты.resize(shots);
  выбрано.resize(shots);
  поправки.resize(shots);
  дубли.resize(shots);
  принято.resize(shots, false);
}

// record is the runner's own state and base is what it last read or wrote. Хранение bundles the
// folder, a loader of the stored record, a storer and the names of the lists whose entries are
// merged one by one instead of as whole arrays.
bool сохранить(const fs::path& folder, Ход& ход, Ход& база, common::Clock& clock, std::chrono::seconds limit) {
  json::OrderedJson record = to_json(ход), base = to_json(база);
  Хранение где{folder, [&] { return to_json(Ход::прочитать(folder)); },
               [&](const json::OrderedJson& merged) { ход_из_текста(json::pretty(merged)).записать(folder); },
               kПоКадрам};
  const bool foreign = сохранить_слитно(где, record, base, clock, limit);
  // record now holds what was written. The caller's record and its base are both reset to it, so
  // the next save compares against this write.
  ход = ход_из_текста(json::pretty(record));
  база = ход;
  return foreign;
}

namespace {

// For example, id "5f3a01bc" with question 4 gives "5f3a01bc:4".
std::string метка_вопроса(std::string_view id, std::uint32_t вопрос) { return fmt::format("{}:{}", id, вопрос); }

}  // namespace

void отметить_вопрос(const fs::path& folder, std::string_view id, std::uint32_t вопрос) {
  try {
    // The marker holds a single label, so each call overwrites the one before.
    common::files::write_atomic(folder / layout::kВопросУшёл, метка_вопроса(id, вопрос));
  } catch (const std::system_error& e) {
    // The question is out: without its marker the next runner puts it once
    // more under the same number, which the buttons already sent survive.
    common::out::line("вопрос {} ушёл, но отметить это не вышло: {}", вопрос, e.what());
  }
}

bool вопрос_ушёл(const fs::path& folder, std::string_view id, std::uint32_t вопрос) {
  try {
    // The whole file must equal the label. "5f3a01bc:4" names neither question 40 nor question 4
    // of another id.
    return common::files::read_if_exists(folder / layout::kВопросУшёл) == метка_вопроса(id, вопрос);
  } catch (const std::system_error&) {
    // A marker that cannot be read names no question: the question goes out
    // once more under the same number, which the buttons already sent survive.
    return false;
  }
}

// The search is a case-sensitive substring test. seedance is checked first, so an id holding both
// seedance and veo gets a seedance price.
double за_секунду(std::string_view model) {
  if (model.find("seedance") != std::string_view::npos)
    return model.find("fast") != std::string_view::npos ? 0.2419 : 0.3024;
  return model.find("veo") != std::string_view::npos ? 0.1 : 0.112;
}

Смета оценка(const script::Script& s, const video::Models& models, bool один) {
  const std::uint64_t shots = s.shots.size();
  // Zero configured variants counts as one, so every shot gets at least one still.
  const std::uint64_t variants = один ? 1 : std::max(1u, models.variants);
  const double per_second = за_секунду(models.image_to_video);
  // One call is counted per still plus one clip per shot. For four shots of 3, 5, 4 and 3 seconds
  // with three variants, at 0.112 per second: 12 stills × 0.03 = 0.36, plus 15 s × 0.112 = 1.68,
  // gives 2.04 dollars and 16 calls.
  double dollars = static_cast<double>(shots * variants) * 0.03;
  for (const auto& shot : s.shots) dollars += per_second * shot.seconds;
  return {shots * variants + shots, dollars};
}

}  // namespace zizada_vazuvora::shoot
