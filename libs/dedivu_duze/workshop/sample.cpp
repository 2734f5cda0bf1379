/*
 * Makes footage in the manner of a guest's sample video. The sample's bytes are decoded once from
 * its data URI, written into a private working folder and handed to ffmpeg. They are either
 * re-encoded into a short silent clip that a reference-to-video model takes as motion, or cut into
 * stills that a vision model describes. Paid generation and downloads go through the fal client,
 * and every failure on the way becomes Неудача, whose text the guest sees. снять_по_образцу chains
 * the steps: sample clip, footage plan, first frame, then the paid video and its download.
 */
#include "dedivu_duze/workshop/sample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/sodium.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/media/checks.hpp"
#include "dedivu_duze/media/ffmpeg.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/workshop/prompts.hpp"

namespace dedivu_duze::guestprompt {

using common::json::Json;
using common::unicode::trim;

namespace {

// Shown to the guest when the retry in softer words fails too.
constexpr std::string_view kFrameRefused =
    "модель отказалась рисовать этот кадр даже мягкими словами. Попробуйте описать иначе";

// Appended to the guest's request before planning, so the planned motion says only what moves and
// leaves the camera to the sample.
constexpr std::string_view kMotionFromSample =
    "Движение и работа камеры будут взяты из присланного ролика-образца. В motion опиши только, что именно "
    "движется и как это выглядит, без слов о камере.";

}  // namespace

const std::optional<std::string>& Исходник::bytes() const {
  // call_once makes concurrent callers decode at most once and all see the result; a failed decode
  // also returns normally, so it counts as done and bytes_ stays empty afterwards.
  std::call_once(decoded_, [this] {
    auto at = uri_.find("base64,");
    if (at == std::string::npos) return;
    try {
      // at + 7 skips the seven characters of "base64,", so only the payload is decoded.
      bytes_ = fal::from_base64(std::string_view(uri_).substr(at + 7));
    } catch (const fal::Base64Error&) {
      // Not a file: the steps that want its bytes go on without them.
    }
  });
  return bytes_;
}

std::string купить(const Мастерская& m, const std::string& key, const std::string& model, const Json& input,
                   spend::Source source, const std::string& note) {
  // fal::Error becomes Неудача with the same text, so the guest steps catch a single type.
  try {
    return fal::run_priced(m.queue, key, model, input, source, note, std::nullopt);
  } catch (const fal::Error& e) {
    throw Неудача(e.what());
  }
}

std::string скачать(const Мастерская& m, const std::string& url) {
  try {
    return fal::download(m.queue, url);
  } catch (const fal::Error& e) {
    throw Неудача(e.what());
  }
}

// A content-policy refusal is recognised only by "content_policy" in the error text; any other
// failure of the first try is rethrown as it is.
std::string первый_кадр(const Мастерская& m, const std::string& key, const Съёмка& plan, const std::string& note) {
  const std::string model = models::name(m.state(), "футаж.кадр");
  auto frame = [&](std::string_view scene) { return Json{{"prompt", frame_in(scene, plan.style)}, {"num_images", 1}}; };
  try {
    return купить(m, key, model, frame(plan.scene), spend::Source::Footage, note);
  } catch (const Неудача& e) {
    if (std::string_view(e.what()).find("content_policy") == std::string_view::npos) throw;
  }
  // The retry catches every exception, so any failure of the softened prompt, policy or not,
  // reaches the guest as kFrameRefused.
  try {
    return купить(m, key, model, frame(softer(plan.scene)), spend::Source::Footage, note);
  } catch (const std::exception&) {
    throw Неудача(std::string(kFrameRefused));
  }
}

namespace {

// The sample written into a fresh private folder; the file system's text when
// either cannot be made.
std::pair<common::files::WorkDir, fs::path> с_образцом(const Мастерская& m, std::string_view label,
                                                       const std::string& bytes) {
  try {
    common::files::WorkDir dir = свой_каталог(label, m.temp);
    fs::path sample = dir.write("образец.mp4", bytes);
    return {std::move(dir), std::move(sample)};
  } catch (const std::system_error& e) {
    throw Неудача(e.what());
  }
}

// A file's bytes, or nothing when it is missing or cannot be read: the
// callers only ask whether ffmpeg left a usable file.
std::optional<std::string> readable(const fs::path& path) {
  try {
    return common::files::read_if_exists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes `a` by value and appends `b`, so the ffmpeg arguments are assembled as a fixed prefix, the
// input arguments, then the output options.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::string образец_движения(const Мастерская& m, const Исходник& sample) {
  const auto& bytes = sample.bytes();
  if (!bytes) throw Неудача("образец пришёл не файлом — взять движение не из чего");
  auto [dir, path] = с_образцом(m, "образец-движения", *bytes);

  // The duration is read from the probe's error output only when the run finished, so a probe that
  // timed out or never started counts as unknown length.
  ffmpeg::Run probe = ffmpeg::run(m.runtime, ffmpeg::outside_input(path), ffmpeg::kProbeLimit);
  std::optional<double> length = probe.finished() ? ffmpeg::duration(probe.err) : std::nullopt;
  if (!length) throw Неудача("не удалось узнать длину ролика-образца");
  // Example: a 1.43 s sample is refused with "(1.4 с)" in the text.
  if (*length < 2.0)
    throw Неудача(fmt::format("ролик-образец короче двух секунд ({:.1f} с) — движения в нём не разглядеть", *length));

  const fs::path out = dir / "движение.mp4";
  // -t 15 keeps the first 15 s. The scale filter lowers the height to 720 only when the video is
  // taller, and -2 makes ffmpeg pick an even width that keeps the aspect, so 1920x1080 becomes
  // 1280x720 while 640x360 stays as it is. -an drops the sound.
  ffmpeg::Run made = ffmpeg::run(m.runtime,
                                 joined(joined({"-v", "error", "-y"}, ffmpeg::outside_input(path)),
                                        {"-t", "15", "-vf", "scale=-2:'min(720,ih)'", "-an", "-c:v", "libx264",
                                         "-preset", "veryfast", "-crf", "26", "-pix_fmt", "yuv420p", out.string()}),
                                 ffmpeg::kClipLimit);
  if (!made.started()) throw Неудача(fmt::format("ffmpeg не запустился: {}", *made.not_started));
  // What a run cut off at its deadline left is no whole video.
  if (made.timed_out) throw Неудача(fmt::format("ffmpeg не подготовил образец: {}", made.overdue()));
  // The output file decides, not the exit status; an empty one is no sample either.
  std::optional<std::string> prepared = readable(out);
  if (!prepared || prepared->empty()) throw Неудача(fmt::format("ffmpeg не подготовил образец: {}", trim(made.err)));
  return fal::data_uri(*prepared, "video/mp4");
}

std::string манера(const Мастерская& m, const Исходник& sample) {
  const auto& bytes = sample.bytes();
  if (!bytes) throw Неудача("образец пришёл не файлом — разбирать нечего");
  auto [dir, path] = с_образцом(m, "образец", *bytes);

  // One still per second, 768 wide with an even height, at most 12, numbered from кадр-01.jpg. The
  // exit status is not checked; the stills found afterwards decide.
  ffmpeg::Run made = ffmpeg::run(
      m.runtime,
      joined(joined({"-v", "error", "-y"}, ffmpeg::outside_input(path)),
             {"-vf", "fps=1,scale=768:-2", "-frames:v", "12", (dir / "кадр-%02d.jpg").string()}),
      ffmpeg::kClipLimit);

  std::vector<fs::path> files;
  for (auto& entry : common::files::entries(dir.path()))
    if (entry.extension() == ".jpg") files.push_back(std::move(entry));
  // The two-digit numbering makes path order the order in time.
  std::sort(files.begin(), files.end());
  // The beginning, the middle and the end are enough to tell how it is shot.
  std::vector<fs::path> picked;
  // Example: 12 stills give indices 0, 6 and 11; 3 give 0, 1 and 2; one or two are all sent.
  if (files.size() <= 2) picked = files;
  else picked = {files.front(), files[files.size() / 2], files.back()};
  std::vector<std::string> frames;
  // A still that cannot be read is left out rather than failing the call.
  for (const auto& f : picked)
    if (auto b = readable(f)) frames.push_back(std::move(*b));
  // The stills are already in memory, so the folder goes before any of the checks below can throw.
  dir.remove();

  // A run that never started leaves no stills, so its own message comes before the one about
  // missing frames.
  if (!made.started()) throw Неудача(fmt::format("ffmpeg не запустился: {}", *made.not_started));
  if (frames.empty()) throw Неудача(fmt::format("ffmpeg не вынул кадров: {}", trim(made.err)));
  try {
    return guesttext::ask_seeing(m.text, prompts::text(m.state(), "образец.разбор"),
                                 "Опиши манеру этого ролика по кадрам.", frames);
  } catch (const guesttext::Error& e) {
    throw Неудача(fmt::format("манеру образца разобрать не вышло: {}", e.what()));
  }
}

// The scene goes first and the motion last, around the fixed text that takes the look from Image 1
// and only motion and camera from Video 1.
std::string по_образцу(const Съёмка& plan) {
  return fmt::format(
      "{}. Image 1 shows exactly how everything in the video looks: the subject, its materials, colours, lighting "
      "and background. Video 1 is the motion reference: the subject moves the way the subject in Video 1 moves, "
      "with the same action, timing, rhythm and direction, and the camera repeats the camera of Video 1. From Video "
      "1 take only the motion and the camera; the look comes from Image 1. {}. One continuous shot.",
      strip(plan.scene), strip(plan.motion));
}

std::string снять_по_образцу(const Мастерская& m, const std::string& key, const Исходник& sample,
                             std::string_view request, const std::string& model) {
  // The sample is prepared before the first paid generation, so a sample that is no file, is
  // shorter than 2 s or fails in ffmpeg is refused before anything is bought.
  std::string motion = образец_движения(m, sample);
  Съёмка plan = footage_plan(m.text, fmt::format("{}\n\n{}", trim(request), kMotionFromSample));
  std::string frame = первый_кадр(m, key, plan, "кадр футажа по образцу");
  // Fixed at 5 s and "768P", with the model's prompt expansion off. The random seed has its top
  // bit cleared, so 4294967295 would become 2147483647.
  Json input{{"prompt", по_образцу(plan)},
             {"duration", 5},
             {"resolution", "768P"},
             {"prompt_expansion_mode", "disabled"},
             {"aspect_ratio", "adaptive"},
             {"seed", common::sodium::random_u32() & 0x7fffffffu},
             {"reference_image_urls", Json::array({frame})},
             {"reference_video_urls", Json::array({std::move(motion)})}};
  // The result URL of this second purchase is downloaded, and its bytes are returned.
  return скачать(m, купить(m, key, model, input, spend::Source::Footage, "футаж по образцу"));
}

}  // namespace dedivu_duze::guestprompt
