/*
 * Wraps the paid model runs and downloads behind one failure type, `Неудача`, whose text is meant
 * for the guest. `Исходник::bytes` decodes the base64 payload of its URI once and caches the
 * result. `первый_кадр` buys a still frame, retrying once with a softened scene when the model
 * cites content policy. `снять_по_образцу` then chains these steps: it reads the motion sample,
 * plans the shot with the text model, buys a first frame, and buys a clip that takes its look from
 * that frame and its motion from the sample. It returns the downloaded bytes.
 */
#include "dedivu_duze/telegram/sample.hpp"

#include <fmt/format.h>

#include "common/sodium.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/models.hpp"

namespace dedivu_duze::guestprompt {

using common::json::Json;
using common::unicode::trim;

namespace {

// The only text a guest gets when neither try of `первый_кадр` produced a frame.
constexpr std::string_view kFrameRefused =
    "модель отказалась рисовать этот кадр даже мягкими словами. Попробуйте описать иначе";

// Appended to the guest's request before planning, because the camera comes from the sample video.
constexpr std::string_view kMotionFromSample =
    "Движение и работа камеры будут взяты из присланного ролика-образца. В motion опиши только, что именно "
    "движется и как это выглядит, без слов о камере.";

}  // namespace

const std::optional<std::string>& Исходник::bytes() const {
  // `call_once` makes every later or concurrent call return the cached result. With no "base64,"
  // marker, `bytes_` is left as it is.
  std::call_once(decoded_, [this] {
    auto at = uri_.find("base64,");
    if (at == std::string::npos) return;
    try {
      // The offset `at + 7` skips the seven characters of "base64,". For example,
      // "data:image/png;base64,AAAA" decodes "AAAA".
      bytes_ = fal::from_base64(std::string_view(uri_).substr(at + 7));
    } catch (const fal::Base64Error&) {
      // Not a file: the steps that want its bytes go on without them.
    }
  });
  return bytes_;
}

std::string купить(const Мастерская& m, const std::string& key, const std::string& model, const Json& input,
                   spend::Source source, const std::string& note) {
  try {
    // A `fal::Error` becomes `Неудача` with the same text, so callers catch a single type.
    return fal::run_priced(m.queue, key, model, input, source, note, std::nullopt);
  } catch (const fal::Error& e) {
    throw Неудача(e.what());
  }
}

std::string скачать(const std::string& url) {
  try {
    // Download failures are wrapped the same way as in `купить`.
    return fal::download(url);
  } catch (const fal::Error& e) {
    throw Неудача(e.what());
  }
}

std::string первый_кадр(const Мастерская& m, const std::string& key, const Съёмка& plan, const std::string& note) {
  // The model comes from the shared state on each call.
  const std::string model = models::name(m.state(), "футаж.кадр");
  auto frame = [&](std::string_view scene) {
    return Json{{"prompt", frame_in(scene, plan.style)}, {"num_images", 1}};
  };
  try {
    return купить(m, key, model, frame(plan.scene), spend::Source::Footage, note);
  } catch (const Неудача& e) {
    // Only a content-policy refusal earns a second try. Any other failure is rethrown unchanged.
    if (std::string_view(e.what()).find("content_policy") == std::string_view::npos) throw;
  }
  try {
    // Any exception from the softened try, not just `Неудача`, is replaced by the fixed text, and
    // the model's own message is dropped.
    return купить(m, key, model, frame(softer(plan.scene)), spend::Source::Footage, note);
  } catch (const std::exception&) {
    throw Неудача(std::string(kFrameRefused));
  }
}

// Until the ffmpeg runner is in, the sample cannot be read.
std::string образец_движения(const Мастерская&, const Исходник&) {
  throw Неудача("ffmpeg не запустился: ещё не подключён");
}
std::string манера(const Мастерская&, const Исходник&) { throw Неудача("ffmpeg не запустился: ещё не подключён"); }

std::string по_образцу(const Съёмка& plan) {
  // "Image 1" and "Video 1" refer to the first entries of `reference_image_urls` and
  // `reference_video_urls` in the run's input.
  return fmt::format(
      "{}. Image 1 shows exactly how everything in the video looks: the subject, its materials, colours, lighting "
      "and background. Video 1 is the motion reference: the subject moves the way the subject in Video 1 moves, "
      "with the same action, timing, rhythm and direction, and the camera repeats the camera of Video 1. From Video "
      "1 take only the motion and the camera; the look comes from Image 1. {}. One continuous shot.",
      strip(plan.scene), strip(plan.motion));
}

std::string снять_по_образцу(const Мастерская& m, const std::string& key, const Исходник& sample,
                             std::string_view request, const std::string& model) {
  std::string motion = образец_движения(m, sample);
  Съёмка plan = footage_plan(m.text, fmt::format("{}\n\n{}", trim(request), kMotionFromSample));
  std::string frame = первый_кадр(m, key, plan, "кадр футажа по образцу");
  Json input{{"prompt", по_образцу(plan)},
             {"duration", 5},
             {"resolution", "768P"},
             {"prompt_expansion_mode", "disabled"},
             {"aspect_ratio", "adaptive"},
             {"seed", common::sodium::random_u32() & 0x7fffffffu},
             {"reference_image_urls", Json::array({frame})},
             {"reference_video_urls", Json::array({std::move(motion)})}};
  // The priced run yields a URL, which is then fetched and returned as bytes.
  return скачать(купить(m, key, model, input, spend::Source::Footage, "футаж по образцу"));
}

}  // namespace dedivu_duze::guestprompt
