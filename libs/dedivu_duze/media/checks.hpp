// Media checks of the guest bot, the `правка` command and the comparison run:
// is a generated picture (nearly) black, does a file have sound, and putting a
// guest's source sound back onto a remade video.
//
// Every check runs ffmpeg (`dedivu_duze::ffmpeg`) on the program of the runtime
// folder (the state folder's "runtime"), opening the media as outside input.
// None of them fails towards its caller: every problem gives the harmless
// answer (not blank, no sound, the video unchanged).
//
// Scratch files go to a folder private to the call (`свой_каталог`) in the
// temporary folder the caller passes (the context's `Paths::temp`), removed before
// the call returns whatever the outcome. Calls may run on several threads and
// in several processes at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/child.hpp"
#include "common/files.hpp"

namespace dedivu_duze::guestprompt {

namespace fs = std::filesystem;

// An average luma ("YAVG" of signalstats, 0..255) below this counts as blank.
inline constexpr double kПорогЯркости = 16;

// True when the picture is empty or its average luma is below kПорогЯркости;
// false also when ffmpeg cannot tell (not a picture, no ffmpeg, no folder).
bool looks_blank(std::string_view picture, const fs::path& runtime, const fs::path& temp);

// Whether ffmpeg sees a sound stream in the file ("Audio:" in its description).
bool есть_звук(const fs::path& path, const fs::path& runtime);

// The remade `video` with the first sound track of `source` (a data URI),
// encoded as AAC and cut to the shorter of the two. The video unchanged when
// the source is not a base64 data URI, has no sound, the video already has
// sound, or ffmpeg fails (which prints "звук исходника вернуть не вышло: …").
std::string со_звуком_исходника(std::string_view source, std::string video, const fs::path& runtime,
                                const fs::path& temp);

// A command for the ffmpeg program of the runtime folder, without arguments.
common::child::Command ffmpeg(const fs::path& runtime);

// A new private scratch folder "{label}-XXXXXX" in `temp`, removed with its
// content when the owner goes. Throws std::system_error when it cannot be made.
common::files::WorkDir свой_каталог(std::string_view label, const fs::path& temp);

}  // namespace dedivu_duze::guestprompt
