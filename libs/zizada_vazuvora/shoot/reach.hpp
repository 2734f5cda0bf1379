// What the reel side reaches outside itself, built once by the command that
// runs it (from its context) and handed down: the fal queue, the ElevenLabs
// origin, how HTTP clients are made, the clock, the state folder and where
// ffmpeg is looked for. Nothing in the reel side reads the environment.
#pragma once

#include <filesystem>
#include <string>

#include "common/clock.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "zizada_vazuvora/shoot/encode.hpp"

namespace zizada_vazuvora::shoot {

struct Среда {
  dedivu_duze::fal::Queue fal;
  std::string elevenlabs;                  // the text-to-speech origin, without a final "/"
  dedivu_duze::net::ClientFactory client;  // every HTTP client of the reel side
  common::Clock* clock = &common::Clock::system();
  std::filesystem::path state;  // the state folder: secrets, ledger, fal tickets
  encode::Places places;        // where ffmpeg and ffprobe are looked for
};

}  // namespace zizada_vazuvora::shoot
