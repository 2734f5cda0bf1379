// The state of one shoot, kept in its folder as `ход.json`, and what the
// state is made of: the stage, the mode, the pictures drawn; the alignment of
// the per-shot lists to the scenario's shots, and the cost estimate of a
// scenario.
//
// `ход.json` is one pretty JSON object (two-space indent, no final line
// feed) holding all 18 keys of `Ход` in declared order every time: `мир`,
// `режим` and the empty entries of `выбрано` and `дубли` as null, paths as
// strings. Reading is strict: no byte-order mark is skipped, `id`,
// `название` and `этап` are required and the others default, null stands only
// where the writer writes it, a key given twice is refused, unknown keys are
// dropped.
//
// The file is replaced whole through the fixed temporary `ход.json.часть`, so
// every writer of one shoot must hold its `.ответ` lock (`сохранить` takes it
// itself). A runner that works while answers come keeps the record it last
// read or wrote beside its own (`база`) and saves through `сохранить`, which
// keeps what an answer changed meanwhile.
//
// Plain values; the file operations block and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json_reader.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/merge.hpp"
#include "zizada_vazuvora/shoot/mode.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"

namespace zizada_vazuvora::shoot {

namespace fs = std::filesystem;

// A generated picture: the downloaded copy and the provider's URL of it. In
// JSON {"файл": path, "url": text}, both required, other keys ignored.
struct Картинка {
  fs::path файл;
  std::string url;
  bool operator==(const Картинка&) const = default;
};
common::json::OrderedJson to_json(const Картинка& p);
Картинка read_картинка(common::json::Reader& r);

// The stages in the order a shoot goes through them; the last two are final.
enum class Этап { Сюжет, Опоры, Оживление, Приёмка, Монтаж, Готово, Отменён };
// The stage's name as written in JSON.
std::string_view text(Этап e);
std::string_view text(Режим m);

struct Ход {
  std::string id;
  std::string название;
  std::optional<std::string> мир;
  std::optional<Режим> режим;
  Этап этап = Этап::Сюжет;
  std::uint64_t кадр = 0;
  std::vector<std::vector<Картинка>> варианты;
  std::uint64_t пачка = 0;
  std::vector<std::optional<Картинка>> выбрано;
  std::vector<std::string> поправки;
  bool ещё = false;
  std::vector<std::optional<fs::path>> дубли;
  std::vector<bool> принято;
  bool оживить = false;
  bool озвучено = false;
  std::uint32_t вопрос = 0;
  bool ждём = false;
  std::int64_t начато = 0;

  bool operator==(const Ход&) const = default;

  // Writes `ход.json` in `folder` through `ход.json.часть` (fsynced, renamed,
  // the folder fsynced). The folder must exist: nothing is created. Throws
  // video::Error Io ("файловая система: …").
  void записать(const fs::path& folder) const;
  // Reads `ход.json` of `folder`. Throws video::Error: Io when the file
  // cannot be read (a missing one too), Other "ход съёмки не читается: …"
  // with the reader's fault and place when it does not read.
  static Ход прочитать(const fs::path& folder);
  // Brings the five per-shot lists to `shots` entries: the missing ones are
  // appended empty, those past the end dropped.
  void выровнять(std::size_t shots);
};

// The file's text and the record of a text (throws common::json::Error).
std::string текст(const Ход& h);
Ход ход_из_текста(std::string_view text);
common::json::OrderedJson to_json(const Ход& h);

// Saves `ход` into `folder` under `.ответ` (waited for up to `limit`; Busy
// after it), merged with what was written since `база` was read: a field, or
// an entry of a per-shot list, whose stored value differs from `база` keeps
// the stored value, everything else takes `ход`'s. Both then hold what was
// written. True when something of the stored record was kept over `ход`'s
// own value: an answer came, and the caller should act on it before going on.
// The caller must not hold `.ответ` itself. Throws video::Error.
bool сохранить(const fs::path& folder, Ход& ход, Ход& база, common::Clock& clock,
               std::chrono::seconds limit = kЖдатьОтвет);

// The marker beside `ход.json` (and a casting's `кастинг.json`) that a
// question went out whole (`layout::kВопросУшёл`, folder.hpp): "{id}:{вопрос}"
// of the last question whose every
// message the viewer took. `ждём` is saved before the question is sent, so a
// runner killed on the way leaves a record that waits for buttons the owner
// was never sent (or was sent only some of); a runner that finds `ждём` with
// a question the marker does not name puts that question again under its own
// number. The id is part of it because a later shoot of the same folder
// starts its questions at 1 again while the marker stays.
// Writes the marker of question `вопрос` of `id` in `folder`; a failure is
// printed, not thrown: the question went out all the same.
void отметить_вопрос(const fs::path& folder, std::string_view id, std::uint32_t вопрос);
// Whether the marker of `folder` names question `вопрос` of `id`; a missing
// or unreadable marker names none.
bool вопрос_ушёл(const fs::path& folder, std::string_view id, std::uint32_t вопрос);

// US dollars per second of footage of an image-to-video model, told by its
// id (letter case counts): "seedance" 0.3024, or 0.2419 with "fast" too;
// else "veo" 0.1; else 0.112.
double за_секунду(std::string_view image_to_video);

// What shooting a scenario costs: the paid calls and the dollars.
struct Смета {
  std::uint64_t вызовов = 0;
  double долларов = 0;
  bool operator==(const Смета&) const = default;
};
// A still per variant at 0.03 $, one variant per shot when `один` (else the
// models' `variants`, 0 taken as 1), and each shot's seconds at the
// image-to-video model's price per second; one call per variant and per shot.
Смета оценка(const script::Script& s, const video::Models& models, bool один);

}  // namespace zizada_vazuvora::shoot
