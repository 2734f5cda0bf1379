// The spoken lines of a reel: the text each shot shows (`overlay`), read
// aloud by text-to-speech, kept per shot in the folder "голос" of the shoot
// folder and placed at the planned start of its shot.
//
//   голос/{NN}.mp3       the audio as the service sent it (NN: the shot
//                        number from 1, at least two digits)
//   голос/{NN}.реплика   the text spoken, trimmed, without a final line feed;
//                        written after the audio, so a text file vouches for
//                        the audio beside it
//
// Both are written before the line's call is booked (voice.hpp of the
// spending side), so a line on disk is never paid for again.
//
// A line whose text file still holds its text (and whose audio is there) is
// not paid for again. Lines are measured; a line that runs over the next
// spoken line, or past the reel's end, by more than 0.25 s refuses the
// scenario. Speech that cannot be had leaves the reel silent with a note: the
// voice-over itself fails only for those two reasons (Unfit, Io).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"
#include "zizada_vazuvora/shoot/video/assemble.hpp"

namespace zizada_vazuvora::video {

// The text a shot shows and speaks: the ad's trimmed `cta` for an ad beat
// when there is one, else the shot's trimmed caption; none when empty.
std::optional<std::string> overlay(const script::Script& script, const script::Shot& shot);

struct Озвучка {
  std::vector<Реплика> реплики;      // the lines to mix, in shot order
  std::vector<std::string> заметки;  // remarks about the scenario
  std::vector<std::string> беды;     // why the reel is not ready
  std::uint32_t секунд = 0;          // the planned length: every shot's seconds
  bool operator==(const Озвучка&) const = default;
};

// Speech through `voice::say` (the default voice, source video) with the state
// folder, clock, HTTP clients and ElevenLabs origin of `среда`; lengths
// through `длительность` with its places. Blocks for every line it has to
// make; prints "ролик остался немым: {error}" when the service fails.
Озвучка озвучить(const shoot::Среда& среда, const script::Script& script, const fs::path& folder);

}  // namespace zizada_vazuvora::video
