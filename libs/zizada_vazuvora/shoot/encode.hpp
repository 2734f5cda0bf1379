// Where the reel pipeline finds ffmpeg and ffprobe.
//
// ffmpeg is the first of these that exists (file or folder):
//   {runtime}/ffmpeg/node_modules/ffmpeg-static/ffmpeg       (the ffmpeg component, macOS)
//   {runtime}/ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe   (the same on Windows)
//   {LOCALAPPDATA}/Microsoft/WinGet/Links/ffmpeg.exe
//   {LOCALAPPDATA}/Microsoft/WinGet/Packages/Gyan.FFmpeg*/*/bin/ffmpeg.exe
// else the bare name "ffmpeg", found on the search path when it runs. ffprobe
// is taken from the same folder without looking whether it is there.
//
// The caller resolves the folders (the settings module reads them from the
// environment); nothing here reads the environment. Never fails.
#pragma once

#include <filesystem>
#include <optional>

namespace zizada_vazuvora::encode {

namespace fs = std::filesystem;

struct Places {
  fs::path runtime;                        // the components' runtime folder
  std::optional<fs::path> local_app_data;  // LOCALAPPDATA, where it is set
};

fs::path ffmpeg_path(const Places& places);
// "ffprobe" ("ffprobe.exe" beside an ffmpeg.exe) in ffmpeg's folder, or the
// bare name when ffmpeg is a bare name.
fs::path ffprobe_path(const Places& places);

}  // namespace zizada_vazuvora::encode
