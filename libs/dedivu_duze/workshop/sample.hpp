// Footage in the manner of a guest's sample video, and the workshop that the
// guest jobs work in.
//
// Two ways, chosen by the model of "футаж.по-образцу": a reference-to-video
// model takes the sample itself as its motion reference (`снять_по_образцу`:
// a first frame is drawn, the sample is cut to at most 15 s and 720 pixels
// high, and both go to the model); any other model only hears the sample
// described (`манера`: up to three of its frames shown to a vision model),
// and the caller then runs an ordinary footage job with that description.
//
// ffmpeg runs in a private working folder made for the call and removed
// before it returns; the sample is opened with the restrictions for media
// from outside. Blocking; any thread; nothing kept between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/workshop/guestprompt.hpp"
#include "dedivu_duze/workshop/guesttext.hpp"

namespace dedivu_duze::guestprompt {

// Where a guest job's work goes: the fal queue (its `state` is the state
// folder, with the tickets, the ledger, the model choices and the editable
// prompts), the language models, the runtime folder in which ffmpeg is looked
// for ("runtime" in the state folder), and the temporary folder in which the
// private working folders of a call are made.
struct Мастерская {
  fal::Queue queue;
  guesttext::Setup text;
  fs::path runtime;
  fs::path temp;

  const fs::path& state() const { return queue.state; }
};

// A guest's photo or video, held once per job and shared by every step that
// reads it: a 20 MB video is not copied into each.
class Исходник {
 public:
  explicit Исходник(std::string data_uri) : uri_(std::move(data_uri)) {}
  Исходник(const Исходник&) = delete;
  Исходник& operator=(const Исходник&) = delete;

  // As the guest's message gave it: "data:{mime};base64,{payload}".
  const std::string& uri() const { return uri_; }
  // The payload after the first "base64,", decoded on first use; nothing when
  // the text has no such part or it does not decode.
  const std::optional<std::string>& bytes() const;

 private:
  std::string uri_;
  mutable std::once_flag decoded_;
  mutable std::optional<std::string> bytes_;
};
using Source = std::shared_ptr<const Исходник>;

// A failure meant for the guest: what() is the text he is shown.
class Неудача : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One paid generation: `input` submitted to `model` under this thread's
// ceiling, waited for; the result's URL. Throws Неудача with the fal client's
// text.
std::string купить(const Мастерская& m, const std::string& key, const std::string& model,
                   const common::json::Json& input, spend::Source source, const std::string& note);
// The bytes at a result's URL, fetched by a client of the queue's. Throws
// Неудача with the download's text.
std::string скачать(const Мастерская& m, const std::string& url);

// The first frame of a footage plan on the model of "футаж.кадр", tried once
// more in softer words when refused for content policy; the frame's URL (the
// frame itself is not downloaded). Throws Неудача.
std::string первый_кадр(const Мастерская& m, const std::string& key, const Съёмка& plan, const std::string& note);

// The reference prompt of a footage plan: the scene, how Image 1 and Video 1
// are to be read, then the motion.
std::string по_образцу(const Съёмка& plan);

// The sample cut and re-encoded for a reference-to-video model (first 15 s,
// at most 720 pixels high, silent, H.264), as a "video/mp4" data URI. Throws
// Неудача.
std::string образец_движения(const Мастерская& m, const Исходник& sample);

// The sample's manner as a vision model describes it from its first, middle
// and last frames. Throws Неудача.
std::string манера(const Мастерская& m, const Исходник& sample);

// Footage by a reference-to-video `model`: plan, first frame, then frame and
// motion sample together; the downloaded video. Throws Неудача.
std::string снять_по_образцу(const Мастерская& m, const std::string& key, const Исходник& sample,
                             std::string_view request, const std::string& model);

}  // namespace dedivu_duze::guestprompt
