// The speaker labels of meeting tracks.
#pragma once

#include <filesystem>
#include <string>

#include "zizada_vazuvora/transcribe/track.hpp"

namespace zizada_vazuvora::worker {

// The speaker of a track: for the microphone the owner's name from the people
// of the settings file, "микрофон" when the file cannot be read or names no
// owner; "собеседники" for the others.
std::string подпись_дорожки(ambrel_recorder::session::Track track, const std::filesystem::path& settings);

}  // namespace zizada_vazuvora::worker
