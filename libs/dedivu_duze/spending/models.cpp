#include "dedivu_duze/spending/models.hpp"

#include <array>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/config.hpp"

namespace dedivu_duze::models {

namespace {

namespace json = common::json;

constexpr std::array<Known, 17> kTable{{
    {"картинка.правка", "Правка фотографии",
     "Кожа, цвет лица, выражение, мелочи. Здесь важнее всего, чтобы человек остался собой.",
     "fal-ai/bytedance/seedream/v4/edit"},
    {"картинка.фигура", "Правка фигуры",
     "Вес, полнота, отёчность. Отдельная модель: та, что бережёт лицо, фигуру менять отказывается.",
     "fal-ai/bytedance/seedream/v4/edit"},
    {"картинка.лицо-обратно", "Возврат лица после правки фигуры",
     "Второй проход: получает изменённую фигуру и исходное фото, возвращает человеку его лицо.",
     "fal-ai/nano-banana/edit"},
    {"картинка.рисование", "Картинка с нуля", "Когда исходника нет и картинку надо нарисовать по описанию.",
     "fal-ai/flux/schnell"},
    {"футаж.кадр", "Футаж: кадр",
     "Чем рисуется первый кадр будущего ролика. Видеомодели из слов уводят картинку в сторону, поэтому кадр "
     "рисует картиночная.",
     "fal-ai/nano-banana-pro"},
    {"футаж.оживление", "Футаж: оживление кадра",
     "Чем кадр превращается в ролик. Здесь же оживляется картинка, присланная человеком.",
     "fal-ai/veo3.1/fast/image-to-video"},
    {"футаж.по-образцу", "Футаж по ролику-образцу",
     "Человек прислал ролик и просит снять новое так же. Модель с референсами получает сам ролик образцом "
     "движения и работы камеры, а наш кадр — образцом того, как всё выглядит. Раньше манера описывалась словами, "
     "и движение модель придумывала своё.",
     "minimax/h3-max/reference-to-video"},
    {"разговор.основная", "Разговор: основная модель",
     "Кто отвечает в чате и командует конвейерами. Локальная считает бесплатно и не отправляет разговор наружу, "
     "облачная думает лучше.",
     "ollama/qwen3.5:9b"},
    {"разговор.запасная", "Разговор: запасная модель",
     "К кому уходит разговор, когда основная не справилась или не отвечает.", "anthropic/claude-haiku-4-5"},
    {"встреча.саммари", "Саммари встречи", "Кто пишет протокол по расшифровке: решения, задачи, участники.",
     "gpt-5.5"},
    {"встреча.расшифровка", "Расшифровка на своей машине",
     "Чем слушается запись. Считает мак, денег не стоит — цена только во времени.", "ggml-large-v3.bin"},
    {"встреча.облако", "Расшифровка в облаке",
     "Кто слушает запись, когда своей машины нет. Час записи уезжает наружу и стоит денег.", "whisper-1"},
    {"текст.правка", "Правка текста", "Кто причёсывает текст, присланный в гостевой бот.", "gpt-5.5"},
    {"голос.озвучка", "Озвучка роликов", "Кто читает титры голосом.", "eleven_multilingual_v2"},
    {"память.разбор", "Память: разбор разговоров", "Кто решает, что из разговора стоит запомнить.",
     "ollama/qwen3.5:9b"},
    {"память.поиск", "Память: поиск по смыслу", "Чем считаются векторы для поиска по встречам и заметкам.",
     "nomic-embed-text"},
    {"переделка.видео", "Переделка присланного ролика",
     "Меняет то, что происходит в присланном видео: состояние человека, вид тканей, освещение.",
     "google/gemini-omni-flash/edit"},
}};

bool in_table(std::string_view key) {
  for (const Known& k : kTable)
    if (k.key == key) return true;
  return false;
}

// The choices of one file text. Throws common::json::Error (with its position)
// when the text is not the file's format. A leading byte-order mark is not
// skipped: it makes the text unreadable.
Saved read_text(std::string_view text) {
  json::Value doc = json::parse(text);
  if (!doc.is_object()) json::invalid_type(doc, "struct Saved");
  const json::Value* models = nullptr;
  for (const json::Member& m : doc.members) {
    if (m.key != "models") continue;
    if (models) json::fail("duplicate field `models`", m.key_end);
    models = &m.value;
  }
  Saved out;
  if (!models) return out;
  if (!models->is_object()) json::invalid_type(*models, "a map");
  for (const json::Member& m : models->members) out[m.key] = json::as_string(m.value);  // the last of a repeat wins
  return out;
}

// The stored choices; nothing for a missing file. Throws when the file exists
// but cannot be read or parsed.
Saved read_file() {
  auto text = common::files::read_if_exists(file());
  if (!text) return {};
  return read_text(*text);
}

}  // namespace

std::span<const Known> table() { return kTable; }

std::optional<std::string> default_model(std::string_view key) {
  for (const Known& k : kTable)
    if (k.key == key) return std::string(k.default_model);
  return std::nullopt;
}

fs::path file() { return config::state_dir() / "модели.json"; }

Saved saved() {
  try {
    return read_file();
  } catch (const std::exception&) {
    return {};
  }
}

std::string name(std::string_view key) {
  Saved choices = saved();
  if (auto it = choices.find(std::string(key)); it != choices.end()) {
    auto chosen = common::unicode::trim(it->second);
    if (!chosen.empty()) return std::string(chosen);
  }
  return default_model(key).value_or("");
}

void keep_all(const common::json::Json& choices) {
  // The shape is checked on the reader's own tree so that the fault reads as
  // the reader words it; a value handed over in memory has no position to name.
  json::Value value = json::parse(json::compact(choices));
  try {
    if (!value.is_object()) json::invalid_type(value, "a map");
    for (const json::Member& m : value.members) json::as_string(m.value);
  } catch (const json::Error& e) {
    throw Error(e.description());
  }

  Saved stored;
  try {
    stored = read_file();
  } catch (const std::exception& e) {
    throw Error(fmt::format("файл {} не читается, и записать поверх него значит потерять его: {}",
                            file().string(), e.what()));
  }

  // Json keeps its keys sorted, so the members come in ascending key order.
  for (const auto& [key, v] : choices.items()) {
    if (!in_table(key)) continue;
    auto model = common::unicode::trim(v.get_ref<const std::string&>());
    if (model.empty())
      stored.erase(key);
    else
      stored[key] = std::string(model);
  }

  json::Json doc = json::Json::object();
  doc["models"] = json::Json::object();
  for (const auto& [key, model] : stored) doc["models"][key] = model;
  try {
    common::files::write_atomic(file(), json::pretty(doc));
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

}  // namespace dedivu_duze::models
