/*
 * Holds the built-in table of model tasks and the owner's stored choices of model for them, kept
 * in one JSON file in the state folder. Lookups (`saved`, `name`, `all`) read that file afresh on
 * each call and fall back to the table's defaults, treating a file that fails to read or parse as
 * holding no choices. `parse` and `render` are the two directions of the file's text, and
 * `read_file` joins the file's location to `parse`. `keep_all` checks the object it is handed,
 * merges its table keys into what the file already holds, sets aside a file it cannot parse, and
 * writes the whole mapping back.
 */
#include "dedivu_duze/spending/models.hpp"

#include <array>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace dedivu_duze::models {

namespace json = common::json;

namespace {

// The candidates of each task, in the order the table gives them.
// картинка.правка
constexpr Кандидат k01[] = {
    {"fal-ai/bytedance/seedream/v4/edit", "за обращение",
     "правку делает в полную силу и человека держит — выбрана после сравнения на живых фотографиях", 0.03},
    {"fal-ai/nano-banana-pro/edit", "за обращение",
     "правку делает робко: на прыщах и бледности едва отличим от исходника (SSIM 0,88–0,89), а стоит впятеро", 0.15},
    {"fal-ai/nano-banana/edit", "за обращение", "лицо держит, правку делает заметно, но слабее seedream", 0.04},
    {"fal-ai/qwen-image-edit", "за обращение",
     "берёт image_url одной строкой; на трёх заказах подряд вернул картинку почти без изменений (SSIM 0,96–0,98) — "
     "правку делает еле-еле",
     0.03},
    {"fal-ai/flux-pro/kontext", "за обращение",
     "берёт image_url одной строкой; вес и бледность делает, а на высыпания отвечает чёрным кадром — это его фильтр",
     0.04},
};
// картинка.фигура
constexpr Кандидат k02[] = {
    {"fal-ai/bytedance/seedream/v4/edit", "за обращение",
     "вес делает в полную силу и держит человека сам — второй проход ей не нужен", 0.03},
    {"fal-ai/qwen-image-edit", "за обращение", "тоже делает, качество ниже", 0.03},
    {"fal-ai/nano-banana-pro/edit", "за обращение", "вес не делает вовсе — проверено десятком попыток", 0.15},
};
// картинка.лицо-обратно
constexpr Кандидат k03[] = {
    {"fal-ai/nano-banana/edit", "за обращение", "лицо возвращает точно, дешевле", 0.04},
    {"fal-ai/nano-banana-pro/edit", "за обращение", "справляется не лучше — платить вчетверо незачем", 0.15},
};
// картинка.рисование
constexpr Кандидат k04[] = {
    {"fal-ai/flux/schnell", "за обращение", "быстро и дёшево", 0.003},
    {"fal-ai/nano-banana", "за обращение", "понимает просьбу точнее", 0.04},
    {"fal-ai/nano-banana-pro", "за обращение", "лучшее качество из проверенных", 0.15},
};
// футаж.кадр
constexpr Кандидат k05[] = {
    {"fal-ai/nano-banana", "за обращение", "медицинскую визуализацию понимает точно", 0.04},
    {"fal-ai/nano-banana-pro", "за обращение", "детальнее, дороже вчетверо", 0.15},
    {"fal-ai/flux/schnell", "за обращение", "дёшево, проще картинка", 0.003},
};
// футаж.оживление
constexpr Кандидат k06[] = {
    {"fal-ai/pixverse/v6/image-to-video", "за ролик",
     "минута работы, 960 px, медицину пропускает; дешевле всех — 0,03 $ за ролик", 0.03},
    {"alibaba/wan-3.0/image-to-video", "за ролик",
     "берёт кадр полем start_image_url; сочная фактура, ткани не плывут — выбрана для футажей", 0.25},
    {"fal-ai/wan/v2.7/image-to-video", "за ролик", "то же качество, вчетверо быстрее и вдвое дороже", 0.5},
    {"fal-ai/minimax/hailuo-02/standard/image-to-video", "за ролик",
     "длительность только 6 или 10 с, разрешение 512P/768P — своё написание; снимает", 0.23},
    {"fal-ai/veo3.1/fast/image-to-video", "за ролик",
     "Google Veo: на нём делают анатомические ролики с прозрачной моделью тела; 6 с без звука, 0,10 $ за секунду", 0.6},
    {"minimax/h3-max/image-to-video", "за ролик",
     "H3, дообученный fal: точнее следует промпту, 768P за секунды; для футажа ещё не сравнивалась", 0.4},
    {"fal-ai/kling-video/v3/pro/image-to-video", "за ролик",
     "на ней снимаются ролики; движение тела — её сильная сторона, для футажа ещё не сравнивалась", 0.56},
    {"fal-ai/kling-video/v2.1/standard/image-to-video", "за ролик", "анатомию отвергает по контенту", 0.28},
    {"bytedance/seedance-2.0/mini/image-to-video", "за ролик",
     "дёшево, но анатомию отвергает фильтром: проверено живым запросом, content_policy_violation", 0.035},
};
// футаж.по-образцу
constexpr Кандидат k07[] = {
    {"minimax/h3-max/reference-to-video", "за ролик",
     "H3, дообученный fal: ролик 2–15 с — образец движения, кадр — образец вида; 768P", 0.4},
    {"minimax/h3/reference-to-video", "за ролик", "базовая H3 без дообучения fal, та же цена в 768P", 0.4},
};
// разговор.основная
constexpr Кандидат k08[] = {
    {"ollama/qwen3.5:9b", "бесплатно, считает мак",
     "разговор не покидает дом; сложные задачи вроде сценария ролика не тянет", 0},
    {"anthropic/claude-haiku-4-5", "за миллион знаков",
     "быстрая и дешёвая; на сценарии ролика путалась в схеме пятнадцать раз подряд", 1},
    {"anthropic/claude-sonnet-5", "за миллион знаков", "рабочая лошадь: держит длинные задачи и схемы", 3},
    {"anthropic/claude-opus-5", "за миллион знаков", "самая сильная и самая дорогая", 15},
};
// разговор.запасная
constexpr Кандидат k09[] = {
    {"anthropic/claude-haiku-4-5", "за миллион знаков", "дёшево подстраховывает локальную", 1},
    {"anthropic/claude-sonnet-5", "за миллион знаков", "если запасная должна вывозить всерьёз", 3},
    {"", "не нужна", "без запасной: не справилась основная — так и скажет", 0},
};
// встреча.саммари
constexpr Кандидат k10[] = {
    {"gpt-5.5", "за миллион знаков", "проверено на живых встречах", 3},
    {"claude-sonnet-5", "за миллион знаков", "аккуратнее с именами и формулировками", 3},
    {"gpt-5.5-mini", "за миллион знаков", "дешевле, но теряет договорённости", 0.4},
};
// встреча.расшифровка
constexpr Кандидат k11[] = {
    {"ggml-large-v3.bin", "бесплатно, 8× быстрее записи", "имена и окончания на месте", 0},
    {"ggml-large-v3-q5_0.bin", "бесплатно, 8× быстрее записи", "то же время, но квантование съедает имена", 0},
    {"ggml-large-v3-turbo-q5_0.bin", "бесплатно, 18× быстрее записи",
     "вдвое быстрее и теряет сказанное — «через три недели» пропадает целиком", 0},
};
// встреча.облако
constexpr Кандидат k12[] = {
    {"whisper-1", "за минуту записи", "отдаёт таймкоды — без них не собрать расшифровку по дорожкам", 0.006},
    {"gpt-4o-transcribe", "за минуту записи", "точнее, но таймкоды отдаёт не всегда", 0.006},
};
// текст.правка
constexpr Кандидат k13[] = {
    {"gpt-5.5", "за миллион знаков", "проверено на живых просьбах", 3},
    {"gpt-5.5-mini", "за миллион знаков", "в разы дешевле, для коротких правок хватает", 0.4},
};
// голос.озвучка
constexpr Кандидат k14[] = {
    {"eleven_multilingual_v2", "за тысячу знаков", "русский без акцента", 0.3},
    {"eleven_turbo_v2_5", "за тысячу знаков", "вдвое дешевле и быстрее, интонация ровнее", 0.15},
};
// память.разбор
constexpr Кандидат k15[] = {
    {"ollama/qwen3.5:9b", "бесплатно, считает мак", "переписка не уезжает наружу", 0},
    {"anthropic/claude-haiku-4-5", "за миллион знаков", "точнее выбирает, что помнить", 1},
};
// память.поиск
constexpr Кандидат k16[] = {
    {"nomic-embed-text", "бесплатно, считает мак", "11 файлов встреч — 210 фрагментов, поиск за две секунды", 0},
    {"mxbai-embed-large", "бесплатно, считает мак", "точнее на длинных текстах, считает дольше", 0},
};
// переделка.видео
constexpr Кандидат k17[] = {
    {"google/gemini-omni-flash/edit", "за ролик", "единственная, кто сохранил человека; отказы через раз", 0.65},
    {"fal-ai/wan/v2.7/edit-video", "за ролик", "состояние делает сильнее, но тянет титры из исходника", 0.5},
    {"xai/grok-imagine-video/edit-video", "за ролик", "быстро, но человек выходит другой", 0.25},
    {"decart/lucy-restyle", "за ролик", "перекраска стиля, состояние не меняет — артефакты", 0.05},
};

// Each row's span points at one of the static candidate arrays above, so the spans stay valid for
// the whole program. The array's declared length must equal the number of rows, and `table()`
// hands out every row in this order.
constexpr std::array<Known, 17> kTable{{
    {"картинка.правка", "Правка фотографии",
     "Кожа, цвет лица, выражение, мелочи. Здесь важнее всего, чтобы человек остался собой.",
     "fal-ai/bytedance/seedream/v4/edit", k01},
    {"картинка.фигура", "Правка фигуры",
     "Вес, полнота, отёчность. Отдельная модель: та, что бережёт лицо, фигуру менять отказывается.",
     "fal-ai/bytedance/seedream/v4/edit", k02},
    {"картинка.лицо-обратно", "Возврат лица после правки фигуры",
     "Второй проход: получает изменённую фигуру и исходное фото, возвращает человеку его лицо.",
     "fal-ai/nano-banana/edit", k03},
    {"картинка.рисование", "Картинка с нуля", "Когда исходника нет и картинку надо нарисовать по описанию.",
     "fal-ai/flux/schnell", k04},
    {"футаж.кадр", "Футаж: кадр",
     "Чем рисуется первый кадр будущего ролика. Видеомодели из слов уводят картинку в сторону, поэтому кадр "
     "рисует картиночная.",
     "fal-ai/nano-banana-pro", k05},
    {"футаж.оживление", "Футаж: оживление кадра",
     "Чем кадр превращается в ролик. Здесь же оживляется картинка, присланная человеком.",
     "fal-ai/veo3.1/fast/image-to-video", k06},
    {"футаж.по-образцу", "Футаж по ролику-образцу",
     "Человек прислал ролик и просит снять новое так же. Модель с референсами получает сам ролик образцом "
     "движения и работы камеры, а наш кадр — образцом того, как всё выглядит. Раньше манера описывалась словами, "
     "и движение модель придумывала своё.",
     "minimax/h3-max/reference-to-video", k07},
    {"разговор.основная", "Разговор: основная модель",
     "Кто отвечает в чате и командует конвейерами. Локальная считает бесплатно и не отправляет разговор наружу, "
     "облачная думает лучше.",
     "ollama/qwen3.5:9b", k08},
    {"разговор.запасная", "Разговор: запасная модель",
     "К кому уходит разговор, когда основная не справилась или не отвечает.", "anthropic/claude-haiku-4-5", k09},
    {"встреча.саммари", "Саммари встречи", "Кто пишет протокол по расшифровке: решения, задачи, участники.", "gpt-5.5",
     k10},
    {"встреча.расшифровка", "Расшифровка на своей машине",
     "Чем слушается запись. Считает мак, денег не стоит — цена только во времени.", "ggml-large-v3.bin", k11},
    {"встреча.облако", "Расшифровка в облаке",
     "Кто слушает запись, когда своей машины нет. Час записи уезжает наружу и стоит денег.", "whisper-1", k12},
    {"текст.правка", "Правка текста", "Кто причёсывает текст, присланный в гостевой бот.", "gpt-5.5", k13},
    {"голос.озвучка", "Озвучка роликов", "Кто читает титры голосом.", "eleven_multilingual_v2", k14},
    {"память.разбор", "Память: разбор разговоров", "Кто решает, что из разговора стоит запомнить.", "ollama/qwen3.5:9b",
     k15},
    {"память.поиск", "Память: поиск по смыслу", "Чем считаются векторы для поиска по встречам и заметкам.",
     "nomic-embed-text", k16},
    {"переделка.видео", "Переделка присланного ролика",
     "Меняет то, что происходит в присланном видео: состояние человека, вид тканей, освещение.",
     "google/gemini-omni-flash/edit", k17},
}};

// A linear scan with an exact byte comparison. `keep_all` uses it to drop keys that are not tasks,
// so a key that differs only in case or spacing counts as unknown.
bool in_table(std::string_view key) {
  for (const Known& k : kTable)
    if (k.key == key) return true;
  return false;
}

// The stored choices; nothing for a missing file. Throws when the file exists
// but cannot be read or parsed.
Saved read_file(const fs::path& state) {
  // Only a missing file gives no text. A file that exists but cannot be read throws here, and so
  // does a text that `parse` rejects.
  auto text = common::files::read_if_exists(file(state));
  if (!text) return {};
  return parse(*text);
}

// A stored value that counts as a choice: the value trimmed, when not blank.
std::optional<std::string_view> chosen(const Saved& choices, std::string_view key) {
  // A std::string key is built because `Saved` is a std::map keyed by std::string with the default
  // comparator, so it cannot be searched with a string_view directly.
  auto it = choices.find(std::string(key));
  if (it == choices.end()) return std::nullopt;
  // The view points into the map's value, so it stays valid only while `choices` is alive and
  // unchanged. A stored "  " trims to empty and counts as no choice.
  auto model = common::unicode::trim(it->second);
  if (model.empty()) return std::nullopt;
  return model;
}

}  // namespace

// The constexpr array converts to the span directly, and the span covers static storage, so it
// never dangles.
std::span<const Known> table() { return kTable; }

// Returns the default of the first row whose key matches; the table's keys are distinct, so at
// most one row can match. An unknown key gives nothing rather than an empty string.
std::optional<std::string> default_model(std::string_view key) {
  for (const Known& k : kTable)
    if (k.key == key) return std::string(k.default_model);
  return std::nullopt;
}

fs::path file(const fs::path& state) { return state / "модели.json"; }

Saved parse(std::string_view text) {
  json::Value doc = json::parse(common::files::skip_bom(text));
  if (!doc.is_object()) json::invalid_type(doc, "struct Saved");
  // Every top-level member is scanned instead of stopping at the first "models", so that a second
  // one is caught and reported at its key's end position. Other keys are passed over.
  const json::Value* models = nullptr;
  for (const json::Member& m : doc.members) {
    if (m.key != "models") continue;
    if (models) json::fail("duplicate field `models`", m.key_end);
    models = &m.value;
  }
  Saved out;
  // A document without "models", such as {}, gives an empty mapping rather than an error.
  if (!models) return out;
  if (!models->is_object()) json::invalid_type(*models, "a map");
  // Each value goes through as_string, which throws for a number, null or nested object, so one
  // bad value makes the whole file unreadable instead of skipping only that key.
  for (const json::Member& m : models->members) out[m.key] = json::as_string(m.value);  // the last of a repeat wins
  return out;
}

// Values are written as they are, untrimmed, and keys outside the table are kept; the text has the
// shape that `parse` reads.
std::string render(const Saved& choices) {
  json::Json doc = json::Json::object();
  doc["models"] = json::Json::object();
  for (const auto& [key, model] : choices) doc["models"][key] = model;
  return json::pretty(doc);
}

// Any std::exception from reading or parsing is swallowed, so callers of `saved` cannot tell a
// broken file from a missing one; `keep_all` calls `read_file` directly and does see the
// difference.
Saved saved(const fs::path& state) {
  try {
    return read_file(state);
  } catch (const std::exception&) {
    return {};
  }
}

// Example: with {"models": {"картинка.правка": " x "}} that key gives "x"; with "" or no entry it
// gives the table's default; a key outside the table with no entry gives "".
std::string name(const fs::path& state, std::string_view key) {
  const Saved choices = saved(state);
  if (auto model = chosen(choices, key)) return std::string(*model);
  return default_model(key).value_or("");
}

// Reads the file once here for `chosen`, while `name` reads it again for each row, so one listing
// reads the file 1 + 17 = 18 times.
std::vector<Choice> all(const fs::path& state) {
  const Saved choices = saved(state);
  std::vector<Choice> out;
  out.reserve(kTable.size());
  for (const Known& k : kTable) {
    // The fields follow Choice's order. `current` is what `name` resolves, the candidates are
    // filled in below, and `chosen` is true for any non-blank stored value, even one equal to the
    // default.
    Choice c{std::string(k.key),
             std::string(k.title),
             std::string(k.description),
             name(state, k.key),
             std::string(k.default_model),
             {},
             chosen(choices, k.key).has_value()};
    // Candidates are copied from views into owning strings in the table's order, including a row
    // whose model is empty.
    for (const Кандидат& x : k.candidates)
      c.candidates.push_back({std::string(x.model), std::string(x.unit), std::string(x.note), x.price});
    out.push_back(std::move(c));
  }
  return out;
}

void keep_all(const fs::path& state, const common::json::Json& choices, const common::Clock& clock) {
  // The shape is checked on the reader's own tree so that the fault reads as
  // the reader words it; a value handed over in memory has no position to name.
  json::Value value = json::parse(json::compact(choices));
  // All checks run before the file is touched, so a value that is not an object of strings leaves
  // the stored file as it was. The json::Error is turned into Error carrying only the reader's
  // description, the text shown to people.
  try {
    if (!value.is_object()) json::invalid_type(value, "a map");
    for (const json::Member& m : value.members) json::as_string(m.value);
  } catch (const json::Error& e) {
    throw Error(e.description());
  }

  const fs::path path = file(state);
  // Starts empty, so when the file is missing, or has been set aside below, the merge begins from
  // no choices.
  Saved stored;
  try {
    // Unlike `saved`, a failed read is not ignored here: the file is moved aside first, so the
    // hand-written text survives the rewrite below.
    stored = read_file(state);
  } catch (const std::exception& e) {
    // What a person wrote by hand is kept beside the new file, not written over.
    try {
      fs::path aside = common::files::set_aside(path, spend::now(clock));
      common::out::line("модели: файл не читался ({}) — отложен как {}", e.what(), common::files::display(aside));
    } catch (const std::exception& moved) {
      // If the broken file cannot be moved, nothing is written and Error names both the path and
      // the cause, so the file is never written over.
      throw Error(fmt::format("файл {} не читается и не отодвигается: {}", common::files::display(path), moved.what()));
    }
  }

  // Json keeps its keys sorted, so the members come in ascending key order.
  for (const auto& [key, v] : choices.items()) {
    // Only incoming keys are filtered against the table. Unknown keys already in the file, say
    // from a hand edit, stay in `stored` and are written back unchanged.
    if (!in_table(key)) continue;
    // get_ref cannot throw here, because the check above has already made sure every value is a
    // string.
    auto model = common::unicode::trim(v.get_ref<const std::string&>());
    // A blank value removes the stored choice, so `name` falls back to the default; erasing a key
    // that is absent does nothing.
    if (model.empty()) stored.erase(key);
    else stored[key] = std::string(model);
  }

  try {
    // The whole rendered mapping is written even when the merge changed nothing. A
    // std::system_error from the write becomes Error with the same message.
    common::files::write_private(path, render(stored));
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

}  // namespace dedivu_duze::models
