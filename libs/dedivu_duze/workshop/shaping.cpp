/*
 * Turns a plain video or edit intent into the input fields that one model family accepts. The
 * family is found by scanning kFamilies for the first marker contained in the model identifier.
 * Its Возможности then decides the start picture key, which length and quality are sent and in
 * what form, and whether a seed may be set. Nearest values are chosen by absolute distance, and on
 * a tie the value listed earlier is kept.
 */
#include "dedivu_duze/workshop/shaping.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "dedivu_duze/spending/models.hpp"

namespace dedivu_duze::models {

namespace {

using common::json::Json;

// Allowed lengths in seconds. Their order matters because the earlier one wins a tie: for {6, 4,
// 8} and 5 s the answer is 6.
constexpr std::uint32_t k5_8[] = {5, 8};
constexpr std::uint32_t k5_10[] = {5, 10};
constexpr std::uint32_t k6_4_8[] = {6, 4, 8};
constexpr std::uint32_t k6_10[] = {6, 10};

// Quality names as each family writes them; only their leading numbers are compared.
constexpr std::string_view kPixverse[] = {"360p", "540p", "720p", "1080p"};
constexpr std::string_view kWan[] = {"480p", "720p", "1080p"};
constexpr std::string_view kVeo[] = {"720p", "1080p"};
constexpr std::string_view kH3[] = {"768P", "1080P"};
constexpr std::string_view kHailuo[] = {"512P", "768P"};

struct Family {
  std::string_view marker;  // empty: any identifier
  Возможности can;
};

// Tested in this order; the first marker found in the identifier wins, so the
// narrower markers ("wan-3.0", "kling-video/v3") stand before the wider ones.
const std::array<Family, 10> kFamilies{{
    {"pixverse", {k5_8, "image_url", kPixverse, Длина::Number, true}},
    {"wan-3.0", {k5_10, "start_image_url", kWan, Длина::Number, true}},
    {"wan", {{}, "image_url", kWan, Длина::None, true}},
    {"veo3", {k6_4_8, "image_url", kVeo, Длина::SecondsText, false}},
    {"minimax/h3", {{}, "image_url", kH3, Длина::None, true}},
    {"hailuo", {k6_10, "image_url", kHailuo, Длина::Text, false}},
    {"kling-video/v3", {k5_10, "start_image_url", {}, Длина::Text, false}},
    {"kling", {k5_10, "image_url", {}, Длина::Text, false}},
    {"seedance", {k5_10, "image_url", kWan, Длина::Text, true}},
    {"", {{}, "image_url", {}, Длина::Text, false}},
}};

// An empty marker is found at position 0 of any identifier, so the last family matches everything.
bool has(std::string_view model, std::string_view marker) { return model.find(marker) != std::string_view::npos; }

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The leading ASCII digits as a number; 0 without any or beyond 32 bits.
std::uint32_t leading_number(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so the 64-bit total cannot overflow. "99999999999p" returns 0,
    // while "4294967295p" still gives 4294967295.
    if (n > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Возможности возможности(std::string_view model) {
  for (const Family& f : kFamilies)
    if (has(model, f.marker)) return f.can;  // the last marker is empty and found in anything
  return kFamilies.back().can;
}

std::string ближайшее_качество(std::string_view wanted, std::span<const std::string_view> qualities) {
  const std::uint32_t want = leading_number(wanted);
  const std::string_view* best = nullptr;
  for (const auto& q : qualities)
    if (!best || distance(leading_number(q), want) < distance(leading_number(*best), want)) best = &q;
  return best ? std::string(*best) : std::string();
}

Json видео_параметры(std::string_view model, std::string_view start, std::uint32_t seconds, std::string_view quality) {
  const Возможности can = возможности(model);
  Json out = Json::object();
  out[std::string(can.start_field)] = start;

  // With no length list the requested seconds pass through unchanged, e.g. 17 for an unknown
  // family.
  std::uint32_t length = seconds;
  if (!can.durations.empty()) {
    length = can.durations.front();
    for (std::uint32_t d : can.durations)
      if (distance(d, seconds) < distance(length, seconds)) length = d;
  }
  switch (can.duration_form) {
    case Длина::Number: out["duration"] = length; break;
    case Длина::Text: out["duration"] = std::to_string(length); break;
    case Длина::SecondsText: out["duration"] = std::to_string(length) + "s"; break;
    case Длина::None: break;
  }
  // A family without qualities gets no "resolution" key at all.
  if (!can.qualities.empty()) out["resolution"] = ближайшее_качество(quality, can.qualities);
  if (has(model, "kling-video/v3") || has(model, "veo3")) out["generate_audio"] = false;
  if (has(model, "minimax/h3")) out["prompt_expansion_mode"] = "disabled";
  return out;
}

void с_семенем(std::string_view model, Json& input, std::uint32_t seed) {
  // The mask keeps the seed in 0..2147483647, so 4294967295 becomes 2147483647.
  if (возможности(model).seed) input["seed"] = seed & 0x7fffffffu;
}

Json с_картинками(std::string_view model, const std::vector<std::string>& pictures) {
  Json out = Json::object();
  // Returning before the count check means a one-picture model given no pictures yields an empty
  // object, not an error.
  if (pictures.empty()) return out;
  // Only identifiers containing one of these two markers take a list; every other model takes
  // exactly one picture.
  if (has(model, "nano-banana") || has(model, "seedream")) {
    out["image_urls"] = pictures;
  } else if (pictures.size() == 1) {
    out["image_url"] = pictures.front();
  } else {
    throw Error(fmt::format(
        "модель «{}» берёт одну картинку, а нужно {}. Для второго прохода правки выберите модель, принимающую несколько",
        model, pictures.size()));
  }
  return out;
}

}  // namespace dedivu_duze::models
