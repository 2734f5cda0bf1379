// Guest job production: one accepted guest job turned into a picture, a video
// or a text.
//
// Requests are planned by language models (guestprompt), pictures and videos
// bought on fal, sound and samples handled by ffmpeg. Every fal submission
// counts against the task ceiling that the caller opened on this thread and
// is recorded by its fal recorder; nothing here writes a job record or keeps
// a result. Blocking; keeps no state between calls, so two jobs may run at
// once on two threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "dedivu_duze/telegram/steps.hpp"
#include "dedivu_duze/workshop/sample.hpp"

namespace dedivu_duze::guestbot {

using guest::JobKind;
using guestprompt::Мастерская;
using guestprompt::Неудача;
using guestprompt::Source;
using guestprompt::Исходник;

// What a job made.
struct JobResult {
  enum class Kind : std::uint8_t { Picture, Video, Text };
  Kind kind = Kind::Text;
  std::string content;  // the file as downloaded (a video with its sound put back), or the text
  bool operator==(const JobResult&) const = default;
};

// Makes the job: a picture (kind 0), footage (1), a video remake (2), footage
// in the manner of a sample (3) or a text edit (4; any larger kind too).
// `source` is the guest's photo or video, or null. The fal key must be there
// for every kind. Throws Неудача with the text for the guest.
JobResult сделать(const Мастерская& m, JobKind kind, const Source& source, std::string_view request);

// Writes the picture fields that `model`'s family takes for `pictures` (URLs
// or data URIs) into `input`, replacing fields of the same name; an input that
// is not an object is left alone. Throws Неудача with the shaping text when
// the family takes fewer pictures.
void подложить(common::json::Json& input, std::string_view model, const std::vector<std::string>& pictures);

}  // namespace dedivu_duze::guestbot
