// A hero casting kept on disk: one folder per casting, holding its state
// record and the pictures drawn for it, so that the short-lived runner and
// the answer and correction commands can each take it up where it stands.
//
//   {world}/персонажи/кастинг/{slug(hero)}-{id}/
//     кастинг.json          the record `Кастинг`, pretty JSON
//     кастинг.json.часть    the next record, written whole, then renamed over it
//     портрет-{n}.jpg       portrait variant n, with портрет-{n}.запрос while
//                           its paid request is pending
//     лист-{n}.jpg          sheet n since the last portrait choice, with
//                           лист-{n}.запрос likewise
//     .рисуется, .ответ     the runner's and the answers' lock files
//
// The id is "h" and seven lowercase hexadecimal digits, so a casting's button
// data never looks like a shoot's (whose ids are eight digits).
//
// Reading follows the scenario records' rules: keys match exactly, a key the
// record does not define is read and dropped, a key given twice is refused, a
// byte-order mark is not skipped; `id`, `мир`, `герой` and `шаг` are required.
// Writing gives all 14 keys in declared order, `выбран` null when there is no
// choice, two-space indent, no final line feed.
//
// The record has no lock of its own: every writer holds the casting's
// `.ответ` (the runner too, for each save, while `.рисуется` keeps a second
// runner out), since the temporary's name is one per folder; the rename
// means a reader never sees half a record.
// Everything here blocks the calling thread and shares no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "zizada_vazuvora/shoot/merge.hpp"
#include "zizada_vazuvora/shoot/state.hpp"

namespace common {
class Clock;
}

namespace zizada_vazuvora::world {
struct World;
}

namespace zizada_vazuvora::casting {

namespace fs = std::filesystem;
using shoot::Картинка;

// Where a casting stands. `Портрет` and `Лист` are active; the other two are
// final.
enum class Шаг { Портрет, Лист, Утверждён, Отменён };

// "выбор портрета", "утверждение листа", "утверждён", "отменён".
std::string_view статус(Шаг шаг);
bool активен(Шаг шаг);

struct Кастинг {
  std::string id;
  std::string мир;    // the world's name as its settings give it
  std::string герой;  // the hero's name exactly as on the card
  std::string about;  // the extra description given at the start, trimmed
  Шаг шаг = Шаг::Портрет;
  std::vector<Картинка> варианты;  // every portrait variant, in the order drawn
  std::uint64_t пачка = 0;         // how many variants the last pass added
  std::optional<Картинка> выбран;  // the variant the owner chose
  std::vector<Картинка> листы;     // the sheets drawn since that choice
  std::string поправка;            // the owner's correction, trimmed
  bool ещё = false;                // draw again before asking again
  std::uint32_t вопрос = 0;        // the number of the last question asked
  bool ждём = false;               // that question is not answered yet
  std::int64_t начато = 0;         // seconds since the epoch at the start

  // Writes {folder}/кастинг.json through кастинг.json.часть. Throws
  // video::Error: Io; the old record stays when the write fails.
  void записать(const fs::path& folder) const;
  // Reads {folder}/кастинг.json. Throws video::Error: Io when it cannot be
  // read (a missing file too), Other "ход кастинга не читается: {e}" when it
  // does not read as a record.
  static Кастинг прочитать(const fs::path& folder);

  bool operator==(const Кастинг&) const = default;
};

// Saves `к` into `folder` under `.ответ` (waited for up to `limit`; Busy
// after it), merged with what answers wrote since `база` was read: a field
// whose stored value differs from `база` keeps the stored value (lists
// whole), every other takes `к`'s. Both then hold what was written. True when
// something stored was kept over `к`'s own value: an answer came, and the
// runner acts on it before going on. The caller must not hold `.ответ`
// itself. Throws video::Error.
bool сохранить(const fs::path& folder, Кастинг& к, Кастинг& база, common::Clock& clock,
               std::chrono::seconds limit = shoot::kЖдатьОтвет);

// The record as the pretty text of кастинг.json, and as its JSON value.
std::string текст(const Кастинг& к);
common::json::OrderedJson to_json(const Кастинг& к);
// A whole кастинг.json text. Throws common::json::Error.
Кастинг из_текста(std::string_view text);

// The world's castings folder, {world}/персонажи/кастинг.
fs::path кастинги(const fs::path& world_dir);
// A casting's folder: {castings folder}/{video::slug(hero)}-{id}.
fs::path папка(const fs::path& world_dir, std::string_view герой, std::string_view id);
// A new casting's id: "h" and the first seven digits of `shoot::новый_номер`
// over the castings folder.
std::string новый_id(const fs::path& castings_folder, const common::Clock& clock);

// A casting folder with its record.
using Найден = std::pair<fs::path, Кастинг>;
// Every casting of every world under the worlds root whose record reads,
// newest `начато` first; castings of one second keep their listing order.
// Nothing that cannot be listed or read is reported.
std::vector<Найден> ходы(const fs::path& worlds_root);
// Every casting of one world whose record reads, in listing order.
std::vector<Найден> все(const world::World& world);

// "портрет «{герой}» в мире «{мир}» [{id}]: {status}", and for an active
// casting " — ждёт ответа человека" or " — рисую".
std::string сводка(const Кастинг& к);

// Whether button data (or a typed answer that carries it) belongs to a
// casting: after white space, any "callback_data:" prefixes, white space
// again and any "reel:" prefixes, what is left begins with "h".
bool мой(std::string_view data);

}  // namespace zizada_vazuvora::casting
