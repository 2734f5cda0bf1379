#include "zizada_vazuvora/shoot/encode.hpp"

#include <string_view>
#include <system_error>

#include "common/files.hpp"

namespace zizada_vazuvora::encode {

namespace {

// The package the ffmpeg component installs through winget; its folders
// under "Packages" begin with this identifier.
constexpr std::string_view winget_package = "Gyan.FFmpeg";

bool there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

fs::path ffmpeg_path(const Places& places) {
  const fs::path npm = places.runtime / "ffmpeg" / "node_modules" / "ffmpeg-static";
  for (const char* name : {"ffmpeg", "ffmpeg.exe"})
    if (there(npm / name)) return npm / name;
  if (places.local_app_data) {
    const fs::path winget = *places.local_app_data / "Microsoft" / "WinGet";
    if (there(winget / "Links" / "ffmpeg.exe")) return winget / "Links" / "ffmpeg.exe";
    for (const auto& package : common::files::entries(winget / "Packages")) {
      // Compared on the name's bytes: the identifier is ASCII, so a name that
      // is not UTF-8 can only match where its first bytes are that identifier.
      if (!package.filename().string().starts_with(winget_package)) continue;
      for (const auto& build : common::files::entries(package))
        if (there(build / "bin" / "ffmpeg.exe")) return build / "bin" / "ffmpeg.exe";
    }
  }
  return "ffmpeg";
}

fs::path ffprobe_path(const Places& places) {
  const fs::path ffmpeg = ffmpeg_path(places);
  const char* name = ffmpeg.extension() == ".exe" ? "ffprobe.exe" : "ffprobe";
  if (ffmpeg.has_parent_path()) return ffmpeg.parent_path() / name;
  return name;
}

}  // namespace zizada_vazuvora::encode
