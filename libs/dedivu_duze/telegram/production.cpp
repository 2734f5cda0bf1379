/*
 * Turns one guest job into a downloaded picture, a video or an edited text. сделать first reads
 * the fal key, then make hands the job to one handler per kind. Each handler builds a JSON
 * request, buys it through gp::купить (which returns a result URL) and fetches that URL with
 * gp::скачать. The picture path can chain two paid edits, a body change and then the face put
 * back. The footage path retries once with softer wording after a content-policy refusal. Failures
 * derived from std::exception leave сделать as a Неудача whose text goes to the guest, and nothing
 * is kept between calls.
 */
#include "dedivu_duze/telegram/production.hpp"

#include <fmt/format.h>

#include "common/out.hpp"
#include "common/sodium.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/media/checks.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/workshop/prompts.hpp"
#include "dedivu_duze/workshop/shaping.hpp"

namespace dedivu_duze::guestbot {

namespace fs = std::filesystem;
namespace gp = guestprompt;
using common::json::Json;
using common::unicode::trim;

namespace {

// Guest text thrown by футаж when the softer second submission also fails, whatever that second
// failure was.
constexpr std::string_view kVideoRefused =
    "модель отказалась оживлять этот кадр даже мягкими словами. Кадр готов — попробуйте описать движение иначе";

// System prompt for текст. The TextEdit test pins this exact wording, so a change here must be
// made there too.
constexpr std::string_view kEditor =
    "Ты редактор. Тебе дают текст, написанный не носителем языка.\n\n"
    "Верни тот же текст по-русски: грамотно, связно, с абзацами и без канцелярита.\n\n"
    "Правила:\n"
    "— смысл не меняй и ничего не добавляй от себя;\n"
    "— если в тексте список — оставь списком;\n"
    "— не объясняй, что ты сделал, и не здоровайся: в ответе только готовый текст.";

// Placed between the trimmed request and the trimmed manner description in в_манере. It ends in a
// colon and space so the manner text follows directly.
constexpr std::string_view kInManner =
    "Сними в манере образца: бери из неё только свет, палитру, фактуру, вид изображения и работу камеры — они "
    "главнее общих правил съёмки. Что происходит в кадре — только из просьбы выше: одна сцена, одно состояние, без "
    "переходов и склеек. Манера образца: ";

// Plain substring test, used both on model names and on exception text.
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Looks up the model chosen for a settings key in the workshop state. The Pictures test resets
// choices to empty strings and still gets a default model back.
std::string model_for(const Мастерская& m, std::string_view key) { return models::name(m.state(), key); }

// Wrappers that tag downloaded bytes as a picture or a video result.
JobResult picture(std::string bytes) { return {JobResult::Kind::Picture, std::move(bytes)}; }
JobResult video(std::string bytes) { return {JobResult::Kind::Video, std::move(bytes)}; }

// A picture edit of the guest's photo: the edit fields, then the pictures.
std::string edited(const Мастерская& m, const std::string& key, const std::string& model, Json input,
                   const std::vector<std::string>& pictures, const std::string& note) {
  // Adds the model family's picture fields, for example one image_url or an image_urls list. It
  // throws Неудача when the model takes fewer pictures than given.
  подложить(input, model, pictures);
  // Books the purchase under the Images source with `note` as its ledger note, and returns the
  // result URL rather than the bytes.
  return gp::купить(m, key, model, input, spend::Source::Images, note);
}

// Picks one of four routes. With no source it is a text-to-image job. An analysis of kind Other
// gives a plain edit. A person with no body change gives one edit with the avoid list in the
// prompt. A body change gives a figure edit, followed by a face-restoring edit unless the figure
// model already keeps the face.
JobResult картинка(const Мастерская& m, const std::string& key, const Source& source, std::string_view request) {
  const fs::path& state = m.state();
  // Only this route sends the avoid list as a separate negative_prompt field.
  if (!source) {
    std::string model = model_for(m, "картинка.рисование");
    Json input{{"prompt", std::string(request)}, {"negative_prompt", prompts::text(state, "картинка.избегать")}};
    return picture(gp::скачать(m, gp::купить(m, key, model, input, spend::Source::Images, "картинка гостю")));
  }

  // The analysis gets the source bytes. The Pictures test shows the model is shown the picture
  // only when the source is a data URI, not a plain URL.
  gp::Разбор r = gp::понять_по(m.text, request, source->bytes());
  if (r.kind == gp::Вид::Other) {
    std::string model = model_for(m, "картинка.правка");
    Json input{{"prompt", gp::edit(state, r.instruction)}};
    return picture(gp::скачать(m, edited(m, key, model, std::move(input), {source->uri()}, "картинка гостю")));
  }

  std::string person = gp::image(state, r.instruction);
  if (r.body == gp::Тело::None) {
    std::string model = model_for(m, "картинка.правка");
    if (!r.understood) common::out::line("просьба «{}» разобрана запасным путём: модель разбора не ответила", request);
    // Here the avoid list is appended inside the prompt as ". Avoid: …" instead of being sent as
    // negative_prompt.
    Json input{{"prompt", fmt::format("{}. Avoid: {}", person, prompts::text(state, "картинка.избегать"))}};
    return picture(gp::скачать(m, edited(m, key, model, std::move(input), {source->uri()}, "картинка гостю")));
  }

  // The first pass is booked under the note "фигура гостю", so the ledger tells it apart from an
  // ordinary edit.
  std::string figure_model = model_for(m, "картинка.фигура");
  std::string changed = gp::скачать(
      m, edited(m, key, figure_model, Json{{"prompt", person}}, {source->uri()}, "фигура гостю"));
  // Seedream keeps the face through a body change; the others need it put back.
  if (has(figure_model, "seedream")) return picture(std::move(changed));

  // Reached only when the figure model's name lacks "seedream". In that case a second purchase
  // follows the first, already paid one.
  std::string model = model_for(m, "картинка.лицо-обратно");
  Json input{{"prompt", gp::restore_face(r.instruction, r.body)}};
  // The changed picture goes first and the original photo second. A face model that takes one
  // picture makes подложить throw after the figure pass was already bought, as the "face back on a
  // one-picture model" case expects.
  std::vector<std::string> pictures{fal::data_uri(changed, "image/jpeg"), source->uri()};
  // Releases the downloaded bytes, which the data URI above now holds.
  changed.clear();
  return picture(gp::скачать(m, edited(m, key, model, std::move(input), pictures, "лицо обратно")));
}

// The image-to-video request for one wording of the motion.
Json to_video(const Мастерская& m, const std::string& model, const gp::Съёмка& plan, std::string_view motion,
              bool own_frame, const std::string& start, std::uint32_t seed) {
  // An own frame uses the animate prompt. A generated frame uses the footage prompt built from the
  // state folder. Either way, the negative prompt includes the plan's avoid list.
  const fs::path& state = m.state();
  Json input{{"prompt", own_frame ? gp::animate(motion) : gp::footage(state, motion)},
             {"negative_prompt", gp::footage_negative_for(state, motion, plan.avoid)}};
  // Fixed five-second 720p shaping for the model. The Footage test expects these as image_url,
  // duration and resolution.
  Json shaped = models::видео_параметры(model, start, 5, "720p");
  // Shaped fields overwrite any prompt fields of the same name.
  for (auto& [field, value] : shaped.items()) input[field] = std::move(value);
  // How the seed is written is left to the model's family. The caller passes the same seed for
  // both wordings.
  models::с_семенем(model, input, seed);
  return input;
}

// With a guest photo, the motion is planned from the photo and the photo itself is the start
// frame. Without one, the plan comes from the text alone and a first frame is bought, which
// reaches the video model only by its URL.
JobResult футаж(const Мастерская& m, const std::string& key, const Source& source, std::string_view request) {
  gp::Съёмка plan;
  std::string start;
  if (source) {
    plan = gp::animate_plan(m.text, request, source->bytes());
    start = source->uri();
  } else {
    plan = gp::footage_plan(m.text, request);
    start = gp::первый_кадр(m, key, plan, "кадр футажа");
  }

  const bool own_frame = static_cast<bool>(source);
  const std::string model = model_for(m, "футаж.оживление");
  // Drawn once so the softer retry differs from the first try only in wording.
  const std::uint32_t seed = common::sodium::random_u32();
  std::string url;
  try {
    url = gp::купить(m, key, model, to_video(m, model, plan, plan.motion, own_frame, start, seed),
                     spend::Source::Footage, "футаж гостю");
  } catch (const Неудача& e) {
    // Any other refusal passes through unchanged. For example, a 400 "bad size" reaches the guest
    // as fal's own refusal text, with no retry.
    if (!has(e.what(), "content_policy")) throw;
    // One softer wording of the same motion, on the same frame with the same seed.
    try {
      // A separate ledger note marks the retry. A content-policy refusal of the first try leaves
      // no booked line of its own in the Footage test.
      url = gp::купить(m, key, model, to_video(m, model, plan, gp::softer(plan.motion), own_frame, start, seed),
                       spend::Source::Footage, "футаж гостю, мягкими словами");
    } catch (const std::exception&) {
      // Any failure of the second try, not only a policy one, is replaced by this fixed text.
      throw Неудача(std::string(kVideoRefused));
    }
  }
  return video(gp::скачать(m, url));
}

JobResult переделка(const Мастерская& m, const std::string& key, const Source& source, std::string_view request) {
  // Checked before any language model or fal call.
  if (!source) throw Неудача("для переделки нужно само видео");
  std::string model = model_for(m, "переделка.видео");
  Json input{{"prompt", gp::restyle(m.state(), gp::restyle_understand(m.text, request))}, {"video_url", source->uri()}};
  std::string url = gp::купить(m, key, model, input, spend::Source::Footage, "переделка видео гостю");
  // Drops the request body, which can carry the whole source video as a data URI, before the
  // result is downloaded.
  input = Json();
  std::string remade = gp::скачать(m, url);
  // The remade video comes back silent. The source's sound track is put back using the runtime
  // folder and the working folder.
  return video(gp::со_звуком_исходника(source->uri(), std::move(remade), m.runtime, m.temp));
}

JobResult в_манере(const Мастерская& m, const std::string& key, const Source& source, std::string_view request) {
  if (!source) throw Неудача("для съёмки в манере нужен сам ролик-образец");
  std::string model = model_for(m, "футаж.по-образцу");
  // Reference-to-video models receive the sample itself. The other route only describes the
  // sample's manner and never sends it to fal.
  if (has(model, "reference-to-video")) return video(gp::снять_по_образцу(m, key, *source, request, model));
  std::string manner = gp::манера(m, *source);
  std::string asked = fmt::format("{}\n\n{}{}", trim(request), kInManner, trim(manner));
  // Re-enters сделать as a footage job with no source. This fetches the key again and makes the
  // footage path buy its own first frame from the combined text.
  return сделать(m, JobKind::Футаж, nullptr, asked);
}

// Needs no fal call, although make has already required the key.
JobResult текст(const Мастерская& m, std::string_view request) {
  try {
    return {JobResult::Kind::Text, guesttext::ask(m.text, kEditor, request)};
  } catch (const guesttext::Error& e) {
    throw Неудача(e.what());
  }
}

}  // namespace

// The fields are computed before the object check, so too many pictures throw even when `input` is
// not an object.
void подложить(Json& input, std::string_view model, const std::vector<std::string>& pictures) {
  Json fields;
  try {
    fields = models::с_картинками(model, pictures);
  } catch (const models::Error& e) {
    throw Неудача(e.what());
  }
  if (!input.is_object()) return;
  for (auto& [field, value] : fields.items()) input[field] = std::move(value);
}

namespace {

// The key is read before dispatch. A missing key therefore fails every kind, text included, before
// any model is called.
JobResult make(const Мастерская& m, JobKind kind, const Source& source, std::string_view request) {
  std::string key;
  try {
    key = fal::key(m.state());
  } catch (const fal::Error& e) {
    throw Неудача(e.what());
  }
  switch (kind) {
    case JobKind::Картинка: return картинка(m, key, source, request);
    case JobKind::Футаж: return футаж(m, key, source, request);
    case JobKind::Переделка: return переделка(m, key, source, request);
    case JobKind::ФутажВМанере: return в_манере(m, key, source, request);
    case JobKind::Текст: break;
  }
  return текст(m, request);  // kinds past the last are text edits too
}

}  // namespace

// A Неудача is rethrown as is. Every other standard exception is rewrapped with its text.
JobResult сделать(const Мастерская& m, JobKind kind, const Source& source, std::string_view request) {
  try {
    return make(m, kind, source, request);
  } catch (const Неудача&) {
    throw;
  } catch (const std::exception& e) {
    // Whatever else stops a job (a working folder that cannot be written, a
    // reply that cannot be read) is still told to the guest by its text.
    throw Неудача(e.what());
  }
}

}  // namespace dedivu_duze::guestbot
