// What the agent is asked for a reel: the Russian request for a scenario
// (`request`) built from a `Brief`. The English prompts of one shot's still
// and motion, and the copies of a scenario with a world's heroes and style,
// are members of `Script` (script.hpp) and live in prompt.cpp. All of it is
// pure text work: no files, no output, no failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zizada_vazuvora/scenario/script.hpp"

namespace zizada_vazuvora::script {

// What the agent is asked to shoot.
struct Brief {
  std::string topic;     // the subject, inserted as given
  std::string world;     // the world's briefing, or empty
  std::optional<Ad> ad;  // a compulsory insert: product, claim and cta are used
  std::uint32_t seconds = 0;
  std::uint32_t min_shots = 0;
  std::uint32_t max_shots = 0;
};

// The director's request: a fixed template of 25 lines with the topic, the
// world block when `world` is not blank, the duration and shot counts, and
// the ad block when there is an ad. No line feed at the end.
std::string request(const Brief& brief);

}  // namespace zizada_vazuvora::script
