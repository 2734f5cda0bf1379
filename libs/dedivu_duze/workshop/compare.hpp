// The comparison run: one request through every candidate model of one task
// (its "role", a task key of the model catalogue) under the same conditions,
// so that a person chooses a model by looking at what each one made.
//
// Every model gets the same instruction (the request as the guest features'
// planners translate it), the same source picture, and for animation the same
// first frame and seed. The run opens a task ceiling on its thread (money: the
// run's ceiling; calls: attempts × models + 1) and stops when it refuses a
// call, recording which models were never tried. Each model is tried up to
// `attempts` times; a result ends its attempts, a black picture counting as
// the model's refusal (it is saved all the same, named in the reason).
//
// Files in the run's folder:
//   {model id, every character but [A-Za-z0-9] made "-"}.{jpg|png|webp|mp4|bin}
//                  a model's result, the extension from its first bytes
//   общий-кадр.*   the shared first frame of an animation run
//   сравнение.json the `Сравнение`, pretty, Cyrillic keys in declared order,
//                  no final line feed
//   сравнение.md   the `таблица` of it
// A run that fails writes neither summary; result files already saved stay.
//
// Blocking: every request waits for its result before the next one starts.
// Runs on the calling thread (the ceiling is that thread's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dedivu_duze/workshop/guestprompt.hpp"
#include "dedivu_duze/workshop/sample.hpp"

namespace dedivu_duze::compare {

namespace fs = std::filesystem;

// What to compare.
struct Прогон {
  std::string role;
  std::vector<std::string> models;    // empty: every candidate of the role
  std::string request;                // the person's words
  fs::path folder;                    // created when missing
  std::optional<std::string> source;  // the source picture as a data URI
  double ceiling = 2;                 // US dollars for the whole run
  std::uint64_t attempts = 2;         // per model
};

// The shared preparation of an animation run.
struct Оживление {
  guestprompt::Съёмка plan;
  std::string frame;  // the drawn frame's URL, or the source picture itself
  bool own = false;   // the frame is the person's own picture
};

// One model's row.
struct Итог {
  std::string модель;
  std::uint64_t попыток = 0;
  double usd = 0;  // what the ceiling recorded while this model ran
  std::uint64_t секунд = 0;
  std::optional<std::string> файл;  // the saved result, when usable
  std::optional<std::string> беда;  // the last failure, when there is no result
  bool operator==(const Итог&) const = default;
};

struct Сравнение {
  std::string роль;
  std::string просьба;
  std::string инструкция;  // what every model was sent
  std::vector<Итог> итоги;
  double usd = 0;
  std::string остановка;  // why the run stopped
  bool operator==(const Сравнение&) const = default;
};

class Error : public std::runtime_error {
 public:
  enum class Kind { НетРоли, НетКандидатов, НетКлюча, Кадр, Io };
  static Error нет_роли(std::string_view role);
  static Error нет_кандидатов(std::string_view role);
  static Error нет_ключа();
  static Error кадр(std::string_view fal_error);
  // "файловая система: {error}"; thrown nested in the file-system error.
  static Error io(std::string_view error);
  Kind kind() const { return kind_; }

 private:
  Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// Runs the comparison and writes its summary files. `m` says where the fal
// queue, the state folder, the language models, ffmpeg's runtime folder and
// the temporary folder are; the queue's clock times the models. Throws Error.
Сравнение прогнать(const guestprompt::Мастерская& m, const Прогон& run);

// The role's candidate model identifiers in catalogue order (an empty one
// included); empty for a text that is not a task key.
std::vector<std::string> кандидаты(std::string_view role);

// The first frame of an animation run: the source picture, or one drawn on
// the model of "футаж.кадр" and saved as "общий-кадр.*". Throws Error (Кадр).
Оживление подготовить_оживление(const guestprompt::Мастерская& m, const std::string& key, const Прогон& run);

// "{stem}.{extension}": the stem's ASCII letters and digits kept, everything
// else "-"; the extension from the bytes.
std::string имя_файла(std::string_view stem, std::string_view bytes);

// The media type a source picture is sent with: PNG, WebP, else JPEG.
std::string_view тип_исходника(std::string_view bytes);

// Writes сравнение.json and сравнение.md into the run's folder (failures are
// ignored) and returns the comparison, its "usd" the sum of the rows'.
Сравнение записать(const Прогон& run, const std::string& instruction, std::vector<Итог> rows, const std::string& stop);

// The Markdown text of сравнение.md.
std::string таблица(const Сравнение& c);

// The comparison as сравнение.json holds it.
std::string to_text(const Сравнение& c);

}  // namespace dedivu_duze::compare
