/*
 * Runs one request through several candidate models of one catalogue task and lays the outcomes
 * out as files and two summaries. прогнать checks the role, the model list, the fal key and the
 * folder, then opens a spending task whose call limit comes from call_limit. prepare then builds
 * one instruction that every model shares. For each model, attempt builds the request body by role
 * and buys it through buy, and the loop downloads, saves and judges the result into an Итог row; a
 * ceiling refusal stops the whole loop. записать sums the rows and writes to_text and таблица,
 * while вид supplies both the file extensions and the source media type.
 */
#include "dedivu_duze/workshop/compare.hpp"

#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/media/checks.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/workshop/prompts.hpp"
#include "dedivu_duze/workshop/shaping.hpp"

namespace dedivu_duze::compare {

namespace gp = guestprompt;
using common::json::Json;
using common::json::OrderedJson;

namespace {

// The same seed for every model of every run, so that animations differ by
// the model alone.
constexpr std::uint32_t kSeed = 20260914;

// Appended right after the scene once its trailing periods are stripped, so the leading period
// closes the scene sentence exactly once.
constexpr std::string_view kFrameRules =
    ". Single still frame. Photographic, not illustrated: real surface texture with micro-detail, natural uneven "
    "colour, soft specular highlights on wet surfaces, shallow depth of field, physically plausible lighting. No "
    "smooth plastic CGI look, no flat even colour, no diagram, no cutaway labels, no text, no logos, no watermark.";

// The text attempt throws for the figure role when the run has no source picture; it is raised as
// a fal refusal so the attempts loop records it like a model's own refusal.
constexpr std::string_view kNeedsSource = "правка фигуры делается по фотографии — нужен исходник";

// Closes every Markdown table, after the total spent and the stop reason.
constexpr std::string_view kEpilogue =
    "Что здесь есть и чего нет: это одинаковые условия и записанная цена. Какой результат годится — решает человек, "
    "который смотрит на файлы; для медицинских снимков это врач. Строки без результата — тоже ответ: модель, "
    "отвергающая заказ по контенту, не станет production-профилем.";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What the first bytes of a file say it is.
enum class Вид { Jpeg, Png, Webp, Mp4, Other };

// Each check reads only what its size test guarantees: PNG needs four bytes, WebP thirteen (so
// twelve bytes ending in WEBP are Other), MP4 nine with ftyp at offset 4; the JPEG marker needs no
// size test because starts_with handles shorter input. Empty input is Other.
Вид вид(std::string_view b) {
  if (b.starts_with("\xFF\xD8")) return Вид::Jpeg;
  if (b.size() >= 4 && b.starts_with("\x89PNG")) return Вид::Png;
  if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Вид::Webp;
  if (b.size() >= 9 && b.substr(4, 4) == "ftyp") return Вид::Mp4;
  return Вид::Other;
}

// Unknown bytes get bin, so every result can still be saved under some name.
std::string_view extension(std::string_view bytes) {
  switch (вид(bytes)) {
    case Вид::Jpeg: return "jpg";
    case Вид::Png: return "png";
    case Вид::Webp: return "webp";
    case Вид::Mp4: return "mp4";
    case Вид::Other: break;
  }
  return "bin";
}

// a × b + 1, or the largest count when that does not fit: a huge number of
// attempts must not wrap round to a small call limit.
std::uint64_t call_limit(std::uint64_t attempts, std::uint64_t models) {
  // Example: 2 attempts × 3 models gives 7; 2^63 attempts × 2 models overflows the product and
  // yields the maximum rather than wrapping to 1.
  std::uint64_t product = 0, limit = 0;
  if (__builtin_mul_overflow(attempts, models, &product) || __builtin_add_overflow(product, 1, &limit))
    return std::numeric_limits<std::uint64_t>::max();
  return limit;
}

// The fields of `model`'s family for `pictures` merged into `input`; a family
// that takes fewer pictures fails the attempt as a refusal without a call.
void with_pictures(Json& input, std::string_view model, const std::vector<std::string>& pictures) {
  // A models::Error from the family becomes a refusal with code 0, so the attempts loop counts the
  // attempt and records the text instead of the run failing.
  try {
    input.update(models::с_картинками(model, pictures));
  } catch (const models::Error& e) {
    throw fal::Error::refused(0, e.what());
  }
}

// The prepared instruction of a run and what its requests need of it.
struct Подготовка {
  // What the table and сравнение.json show as the instruction every model was sent.
  std::string instruction;
  gp::Тело body = gp::Тело::None;  // for the face-back pass of the figure role
  std::optional<Оживление> animation;
  std::string prompt, negative;  // of an animation run
};

// Chooses by role: the animation role prepares the shared frame and builds prompt, negative and a
// three-part instruction; any other role beginning with футаж takes the footage plan's scene;
// every other role takes the planner's instruction and the body kind the figure's second pass
// needs. The animation branch may throw Error (Кадр).
Подготовка prepare(const gp::Мастерская& m, const std::string& key, const Прогон& run) {
  Подготовка p;
  if (run.role == "футаж.оживление") {
    Оживление a = подготовить_оживление(m, key, run);
    const fs::path& state = m.state();
    p.prompt = a.own ? gp::animate(a.plan.motion) : gp::footage(state, a.plan.motion);
    p.negative = gp::footage_negative_for(state, a.plan.motion, a.plan.avoid);
    // The label names the frame: the person's own picture, or the plan's style name and scene for
    // a drawn one.
    const std::string label = a.own ? "присланный" : fmt::format("{}: {}", gp::name(a.plan.style), a.plan.scene);
    // The table puts the whole in guillemets, so it reads as three quoted parts.
    p.instruction = fmt::format("{}» · кадр: «{}» · запреты: «{}", p.prompt, label, p.negative);
    // Moved last because the prompt, negative and label above still read from a.
    p.animation = std::move(a);
  } else if (run.role.starts_with("футаж")) {
    p.instruction = gp::footage_plan(m.text, run.request).scene;
  } else {
    gp::Разбор r = gp::понять_по(m.text, run.request, std::nullopt);
    p.instruction = std::move(r.instruction);
    p.body = r.body;
  }
  return p;
}

// Every purchase of the run goes through here with the Images spending source and a note naming
// its purpose.
std::string buy(const gp::Мастерская& m, const std::string& key, const std::string& model, const Json& input,
                const std::string& note) {
  return fal::run_priced(m.queue, key, model, input, spend::Source::Images, note, std::nullopt);
}

// One attempt of one model: the result's URL. Throws fal::Error.
std::string attempt(const gp::Мастерская& m, const std::string& key, const Прогон& run, const Подготовка& p,
                    const std::string& model) {
  const fs::path& state = m.state();
  const std::string note = fmt::format("сравнение моделей: {}", model);
  std::vector<std::string> source;
  // The family helpers take a list of pictures; it stays empty when the run has no source.
  if (run.source) source.push_back(*run.source);

  if (run.role == "футаж.оживление") {
    Json input{{"prompt", p.prompt}, {"negative_prompt", p.negative}};
    // Every family is asked for five seconds at 720p from the shared frame, each mapping these
    // onto its own fields.
    input.update(models::видео_параметры(model, p.animation->frame, 5, "720p"));
    // The one fixed seed goes only into families that take one.
    models::с_семенем(model, input, kSeed);
    return buy(m, key, model, input, note);
  }
  if (run.role == "футаж.кадр") {
    // Trims, then strips every trailing period: "A knee.." becomes "A knee", and kFrameRules
    // supplies the single period.
    std::string_view scene = common::unicode::trim(p.instruction);
    while (scene.ends_with('.')) scene.remove_suffix(1);
    Json input{{"prompt", fmt::format("{}{}", scene, kFrameRules)},
               {"negative_prompt", prompts::text(state, "футаж.избегать")}};
    if (run.source) input["image_url"] = *run.source;
    return buy(m, key, model, input, note);
  }
  if (run.role == "картинка.фигура") {
    // Thrown on each attempt, so without a source a model uses up all its attempts without a paid
    // call.
    if (!run.source) throw fal::Error::refused(0, std::string(kNeedsSource));
    Json first{{"prompt", gp::image(state, p.instruction)}};
    with_pictures(first, model, source);
    std::string url = buy(m, key, model, first, fmt::format("сравнение, фигура: {}", model));
    // A model id containing seedream returns its first result; every other model goes on to the
    // face pass.
    if (has(model, "seedream")) return url;
    // Other models change the face with the figure: a second pass gives it back.
    const std::string changed = fal::download(m.queue, url);
    const std::string face = models::name(state, "картинка.лицо-обратно");
    Json second{{"prompt", gp::restore_face(p.instruction, p.body)}};
    with_pictures(second, face, {fal::data_uri(changed, "image/jpeg"), *run.source});
    // The URL returned is the face model's, but the caller names the saved file after the
    // candidate.
    return buy(m, key, face, second, "сравнение, лицо обратно");
  }
  // The footage-by-sample role takes the footage exclusions; every other picture role takes the
  // picture exclusions.
  const char* avoid = run.role == "футаж.по-образцу" ? "футаж.избегать" : "картинка.избегать";
  Json input{{"prompt", gp::image(state, p.instruction)}, {"negative_prompt", prompts::text(state, avoid)}};
  // Without a source the body carries no picture field at all.
  if (run.source) with_pictures(input, model, source);
  return buy(m, key, model, input, note);
}

// A write failure is rethrown as Error::io nested around the original, which ends the run before
// any summary is written.
void write_result(const fs::path& path, std::string_view bytes) {
  try {
    common::files::write_atomic(path, bytes);
  } catch (const std::system_error& e) {
    std::throw_with_nested(Error::io(e.what()));
  }
}

// The model whose call the ceiling refused, and the ceiling's text.
struct Стоп {
  // Set once inside the loop; its presence both ends the loop and switches the stop text.
  std::string model;
  std::string refusal;
};

}  // namespace

// Each factory pairs a Kind with the Russian text the person sees.
Error Error::нет_роли(std::string_view role) {
  return {Kind::НетРоли, fmt::format("работа «{}» неизвестна — сравнивать нечего", role)};
}
Error Error::нет_кандидатов(std::string_view role) {
  return {Kind::НетКандидатов, fmt::format("у работы «{}» не задано ни одного кандидата", role)};
}
// Reuses the fal error's own text for a missing key.
Error Error::нет_ключа() { return {Kind::НетКлюча, fal::Error::no_key().what()}; }
Error Error::кадр(std::string_view fal_error) {
  return {Kind::Кадр, fmt::format("общий кадр для оживления не нарисовался: {}", fal_error)};
}
Error Error::io(std::string_view error) { return {Kind::Io, fmt::format("файловая система: {}", error)}; }

// Collects from every task whose key equals the role, in table order, keeping empty model ids; an
// unknown role yields an empty list.
std::vector<std::string> кандидаты(std::string_view role) {
  std::vector<std::string> out;
  for (const auto& task : models::table()) {
    if (task.key != role) continue;
    for (const auto& c : task.candidates) out.emplace_back(c.model);
  }
  return out;
}

// Decodes one code point at a time, so a multi-byte character becomes a single dash. Example:
// "ollama/qwen3.5:9b" becomes "ollama-qwen3-5-9b"; an empty stem gives just ".bin".
std::string имя_файла(std::string_view stem, std::string_view bytes) {
  std::string name;
  for (std::string_view rest = stem; !rest.empty();) {
    auto d = common::unicode::decode(rest);
    const char32_t c = d.code;
    const bool keep = d.valid && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'));
    name += keep ? static_cast<char>(c) : '-';
    rest.remove_prefix(d.length);
  }
  return fmt::format("{}.{}", name, extension(bytes));
}

// Any bytes that are neither PNG nor WebP, MP4 and unknown ones included, are sent as JPEG.
std::string_view тип_исходника(std::string_view bytes) {
  switch (вид(bytes)) {
    case Вид::Png: return "image/png";
    case Вид::Webp: return "image/webp";
    default: return "image/jpeg";
  }
}

// With a source, the person's picture is the frame and no call is made here; without one, a frame
// is drawn and bought once, before any candidate runs, so every model starts from the same URL.
Оживление подготовить_оживление(const gp::Мастерская& m, const std::string& key, const Прогон& run) {
  Оживление a;
  if (run.source) {
    gp::Picture picture;
    // Only the part after "base64," (seven bytes) is decoded; without the marker the plan gets a
    // default Picture.
    if (auto at = run.source->find("base64,"); at != std::string::npos) {
      try {
        picture = fal::from_base64(std::string_view(*run.source).substr(at + 7));
      } catch (const fal::Base64Error&) {
        // An undecodable source is planned from the words alone.
      }
    }
    a.plan = gp::animate_plan(m.text, run.request, picture);
    a.frame = *run.source;
    a.own = true;
    return a;
  }
  a.plan = gp::footage_plan(m.text, run.request);
  // The frame model is the state's choice for the футаж.кадр task, not one of the run's
  // candidates.
  const std::string model = models::name(m.state(), "футаж.кадр");
  const Json input{{"prompt", gp::frame_in(a.plan.scene, a.plan.style)}, {"num_images", 1}};
  try {
    a.frame = buy(m, key, model, input, "сравнение моделей: общий кадр");
  } catch (const fal::Error& e) {
    // A refused or failed frame ends the whole run, since no candidate would have a frame to
    // animate.
    throw Error::кадр(e.what());
  }
  try {
    const std::string bytes = fal::download(m.queue, a.frame);
    common::files::write_atomic(run.folder / fmt::format("общий-кадр.{}", extension(bytes)), bytes);
  } catch (const fal::Error&) {
    // The frame's copy is for the person looking; the models get its URL.
  } catch (const std::system_error&) {
    // The frame's copy is for the person looking; the models get its URL.
  }
  return a;
}

// OrderedJson keeps the keys in insertion order; a missing file or reason becomes JSON null rather
// than an absent key.
std::string to_text(const Сравнение& c) {
  const auto text_or_null = [](const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(); };
  OrderedJson rows = OrderedJson::array();
  for (const auto& r : c.итоги) {
    OrderedJson row;
    row["модель"] = r.модель;
    row["попыток"] = r.попыток;
    row["usd"] = r.usd;
    row["секунд"] = r.секунд;
    row["файл"] = text_or_null(r.файл);
    row["беда"] = text_or_null(r.беда);
    rows.push_back(std::move(row));
  }
  OrderedJson j;
  j["роль"] = c.роль;
  j["просьба"] = c.просьба;
  j["инструкция"] = c.инструкция;
  j["итоги"] = std::move(rows);
  j["usd"] = c.usd;
  j["остановка"] = c.остановка;
  return common::json::pretty(j);
}

// Rows keep the order of итоги; the outcome cell is the file, else the reason, else нет результата
// for a row with neither, such as a model given zero attempts.
std::string таблица(const Сравнение& c) {
  std::string t = fmt::format(
      "# Сравнение: {}\n\nСлова человека: «{}»\n\nУшло в модели (перевод, один на всех): «{}»\n\n"
      "| Модель | Исход | Попыток | Цена | Файл |\n|---|---|---|---|---|\n",
      c.роль, c.просьба, c.инструкция);
  for (const auto& r : c.итоги) {
    std::string outcome;
    if (r.файл) {
      outcome = "получилось";
    } else if (!r.беда) {
      outcome = "нет результата";
    } else {
      // One cell of one row: a line break (CR LF being one) or a "|" would
      // break the table.
      std::string reason;
      for (std::size_t i = 0; i < r.беда->size(); ++i) {
        const char ch = (*r.беда)[i];
        // Skipping the CR of a CR LF pair makes the pair a single space: "первая|строка\r\nвторая"
        // becomes "первая строка вторая".
        if (ch == '\r' && i + 1 < r.беда->size() && (*r.беда)[i + 1] == '\n') continue;
        reason += ch == '\n' || ch == '\r' || ch == '|' ? ' ' : ch;
      }
      // Counts code points, not bytes: a reason of exactly 80 stays whole, while one of 81 keeps
      // 77 and gains an ellipsis, 78 in all.
      if (common::unicode::length(reason) > 80) reason = common::unicode::head(reason, 77) + "…";
      outcome = "нет: " + reason;
    }
    // Prices print with three decimals; a row without a file shows a dash.
    t += fmt::format("| `{}` | {} | {} | {:.3f} $ | {} |\n", r.модель, outcome, r.попыток, r.usd, r.файл.value_or("—"));
  }
  t += fmt::format("\nВсего потрачено: {:.3f} $. Остановка: {}.\n\n{}\n", c.usd, c.остановка, kEpilogue);
  return t;
}

Сравнение записать(const Прогон& run, const std::string& instruction, std::vector<Итог> rows, const std::string& stop) {
  // usd starts at 0 and becomes the sum of the rows, each row holding what the spending record
  // grew by while that model ran.
  Сравнение c{run.role, run.request, instruction, std::move(rows), 0, stop};
  for (const auto& r : c.итоги) c.usd += r.usd;
  // Each file is written separately, so a failure on the JSON still lets the Markdown be written.
  for (const auto& [name, text] : {std::pair{"сравнение.json", to_text(c)}, std::pair{"сравнение.md", таблица(c)}}) {
    try {
      common::files::write_atomic(run.folder / name, text);
    } catch (const std::system_error&) {
      // The result files are what the person looks at; a summary that could
      // not be written leaves them in place, and the table is printed anyway.
    }
  }
  return c;
}

Сравнение прогнать(const gp::Мастерская& m, const Прогон& run) {
  // Every check before ensure_dir throws without touching the disk, so an unknown role or a
  // missing key leaves no folder behind.
  bool known = false;
  for (const auto& task : models::table()) known = known || task.key == run.role;
  if (!known) throw Error::нет_роли(run.role);
  // An explicit model list is used as given, duplicates included.
  const std::vector<std::string> list = run.models.empty() ? кандидаты(run.role) : run.models;
  if (list.empty()) throw Error::нет_кандидатов(run.role);
  std::string key;
  try {
    key = fal::key(m.state());
  } catch (const fal::Error&) {
    throw Error::нет_ключа();
  }
  try {
    common::files::ensure_dir(run.folder);
  } catch (const std::system_error& e) {
    std::throw_with_nested(Error::io(e.what()));
  }

  // Held for the whole run; the frame purchase in prepare counts against the same ceiling and call
  // limit.
  const auto task = spend::Задача::начать(fmt::format("сравнение «{}»", run.role), run.ceiling,
                                          call_limit(run.attempts, list.size()));
  const Подготовка p = prepare(m, key, run);
  common::Clock& clock = *m.queue.clock;

  std::vector<Итог> rows;
  std::optional<Стоп> stopped;
  std::size_t position = 0;
  // The loop tests stopped before each model; after a refusal the increment still runs, so
  // position ends just past the refused model. Example: a list A, B, C refused at A leaves
  // position 1, and B, C are untried.
  for (; position < list.size() && !stopped; ++position) {
    const std::string& model = list[position];
    const auto start = clock.steady();
    // The row's price is the growth of the spending record across this model's attempts, so a
    // refused call adds nothing and a figure row includes its face pass.
    const double spent_before = spend::потрачено();
    Итог row{.модель = model};
    for (std::uint64_t n = 1; n <= run.attempts; ++n) {
      std::string url;
      try {
        url = attempt(m, key, run, p, model);
      } catch (const fal::Error& e) {
        // A ceiling refusal ends this model and, through stopped, the whole run; the row keeps its
        // earlier attempt count and says why it was not tried.
        if (e.kind() == fal::Error::Kind::OverBudget) {
          stopped = Стоп{model, e.what()};
          row.файл.reset();
          row.беда = fmt::format("не пробовали: {}", e.what());
          break;
        }
        // Any other fal failure counts the attempt and tries again; after the last attempt the row
        // keeps the final failure's text.
        row.попыток = n;
        row.беда = e.what();
        continue;
      }
      row.попыток = n;
      std::string bytes;
      try {
        // A result that cannot be downloaded ends this model's attempts without another purchase.
        bytes = fal::download(m.queue, url);
      } catch (const fal::Error& e) {
        row.беда = fmt::format("результат не скачался: {}", e.what());
        break;
      }
      // Judged before writing, but the file is saved either way so a black frame can still be
      // inspected.
      const bool blank = gp::looks_blank(bytes, m.runtime, m.temp);
      const std::string name = имя_файла(model, bytes);
      write_result(run.folder / name, bytes);
      if (blank) {
        row.беда = fmt::format("модель вернула чёрный кадр — так у неё выглядит отказ (файл {} лежит рядом)", name);
      } else {
        row.файл = name;
        row.беда.reset();
      }
      // Any downloaded result, usable or black, ends the attempts.
      break;
    }
    row.usd = spend::потрачено() - spent_before;
    // Timed on the queue's clock, so a substituted clock controls the seconds recorded.
    row.секунд = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.steady() - start).count());
    rows.push_back(std::move(row));
  }

  std::string stop = "прошли всех кандидатов";
  if (stopped) {
    // Untried are the models after the refused position, so a model listed
    // twice and tried once already is not among them.
    std::string untried;
    for (std::size_t i = position; i < list.size(); ++i) untried += (untried.empty() ? "" : ", ") + list[i];
    // Empty when the refused model was the last in the list.
    if (untried.empty()) untried = "никого, это был последний";
    stop = fmt::format("кончились деньги на «{}»: {}. Не пробовали: {}", stopped->model, stopped->refusal, untried);
  }
  return записать(run, p.instruction, std::move(rows), stop);
}

}  // namespace dedivu_duze::compare
