/*
 * Tests where the ffmpeg lookup finds the program, using empty files in a temporary folder. They
 * cover the component's copy beating WinGet's Links, Links beating Packages, Packages counting
 * only for folders prefixed "Gyan.FFmpeg", nothing under LOCALAPPDATA being consulted when it is
 * unset, and bare names when nothing exists. ffprobe always sits beside ffmpeg, named after
 * ffmpeg's extension.
 */
#include "zizada_vazuvora/shoot/encode.hpp"

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace shoot_encode_test {

using namespace zizada_vazuvora::encode;
using testsupport::TempDir;
using testsupport::write_file;

TEST(Encode, BareNamesWhenNothingIsInstalled) {
  TempDir dir;
  // The appdata folder is named but never created, so the WinGet lookups all miss.
  Places places{dir / "runtime", dir.path() / "appdata"};
  EXPECT_EQ(ffmpeg_path(places), "ffmpeg");
  EXPECT_EQ(ffprobe_path(places), "ffprobe");
}

TEST(Encode, TheComponentsCopyComesFirstAndFfprobeIsItsNeighbour) {
  TempDir dir;
  const fs::path npm = dir / "runtime/ffmpeg/node_modules/ffmpeg-static";
  // Links is filled first, so the asserts below show the component's copy winning over it.
  write_file(dir / "appdata/Microsoft/WinGet/Links/ffmpeg.exe", "");
  Places places{dir / "runtime", dir.path() / "appdata"};

  // Only the Windows name: ffprobe is named for Windows too, there or not.
  write_file(npm / "ffmpeg.exe", "");
  EXPECT_EQ(ffmpeg_path(places), npm / "ffmpeg.exe");
  EXPECT_EQ(ffprobe_path(places), npm / "ffprobe.exe");

  // With both names present, the name without extension is tried first.
  write_file(npm / "ffmpeg", "");
  EXPECT_EQ(ffmpeg_path(places), npm / "ffmpeg");
  EXPECT_EQ(ffprobe_path(places), npm / "ffprobe");
}

TEST(Encode, WingetLinksThenThePackagesOfTheFfmpegBuild) {
  TempDir dir;
  const fs::path winget = dir / "appdata/Microsoft/WinGet";
  Places places{dir / "runtime", dir.path() / "appdata"};
  // A package folder with another prefix is skipped even though it holds an ffmpeg.exe.
  write_file(winget / "Packages/Other.Tool_1/v1/bin/ffmpeg.exe", "");
  EXPECT_EQ(ffmpeg_path(places), "ffmpeg");

  write_file(winget / "Packages/Gyan.FFmpeg_Microsoft.Winget.Source/ffmpeg-7.1-full_build/bin/ffmpeg.exe", "");
  EXPECT_EQ(ffmpeg_path(places),
            winget / "Packages/Gyan.FFmpeg_Microsoft.Winget.Source/ffmpeg-7.1-full_build/bin/ffmpeg.exe");
  EXPECT_EQ(ffprobe_path(places),
            winget / "Packages/Gyan.FFmpeg_Microsoft.Winget.Source/ffmpeg-7.1-full_build/bin/ffprobe.exe");

  // Without LOCALAPPDATA none of it is looked at.
  EXPECT_EQ(ffmpeg_path({dir / "runtime", std::nullopt}), "ffmpeg");

  // Links is added last, after Packages already has a match, and still wins.
  write_file(winget / "Links/ffmpeg.exe", "");
  EXPECT_EQ(ffmpeg_path(places), winget / "Links/ffmpeg.exe");
}

}  // namespace shoot_encode_test
