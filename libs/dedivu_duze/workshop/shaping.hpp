// Request shaping: the image and video models take the same intent under
// different field names and forms. These functions turn a plain intent (a
// start picture, a length, a quality, a seed, pictures to edit) into the input
// fields that a model's family accepts. A family is recognised by substrings
// of the model identifier, tested in a fixed order; an identifier that matches
// none gets the last family. Callers merge the returned fields into their
// request input, the returned values replacing keys already there.
//
// Pure functions: no files, no network, no state; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace dedivu_duze::models {

// How a family takes the clip length under "duration".
enum class Длина {
  Number,       // a JSON integer: 5
  Text,         // decimal text: "5"
  SecondsText,  // the number and "s": "6s"
  None,         // no "duration" at all
};

// What a video family accepts.
struct Возможности {
  std::span<const std::uint32_t> durations;     // seconds; empty: any length
  std::string_view start_field;                 // the key of the start picture
  std::span<const std::string_view> qualities;  // as the family writes them; empty: none sent
  Длина duration_form = Длина::Text;
  bool seed = false;  // whether "seed" may be sent
};

Возможности возможности(std::string_view model);

// The fields of a picture-to-video request: the start picture under the
// family's key, and as the family allows the length nearest to `seconds`, the
// quality nearest to `quality`, "generate_audio" false and
// "prompt_expansion_mode" "disabled".
common::json::Json видео_параметры(std::string_view model, std::string_view start, std::uint32_t seconds,
                                   std::string_view quality);

// Sets "seed" (its top bit cleared, 0..2147483647) when the family takes one,
// replacing a seed already there; leaves `input` alone otherwise.
void с_семенем(std::string_view model, common::json::Json& input, std::uint32_t seed);

// The pictures of an edit request: "image_urls" with all of them for the
// families that take a list, else "image_url" with the one picture; no
// pictures give an empty object. Throws models::Error (models.hpp) with the
// text shown to people when a one-picture model is given more.
common::json::Json с_картинками(std::string_view model, const std::vector<std::string>& pictures);

// The family quality whose leading number is nearest to that of `wanted`
// ("720p" is 720; no leading digits, or more than 32 bits of them, is 0); the
// first listed wins a tie. Empty when the family has none.
std::string ближайшее_качество(std::string_view wanted, std::span<const std::string_view> qualities);

}  // namespace dedivu_duze::models
