// The small pieces every reel step shares: the model identifiers of a shoot,
// the record of a finished reel, the file-name slug of a title, the check
// that lets a scenario be shot and the lock that keeps a second runner out of
// a shoot folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "zizada_vazuvora/scenario/script.hpp"

namespace zizada_vazuvora::video {

namespace fs = std::filesystem;

// The fal models a shoot draws and animates with, and how many anchor
// variants it draws per shot when the owner chooses by hand. No setting
// changes them.
struct Models {
  std::string edit = "fal-ai/bytedance/seedream/v4/edit";                    // stills with reference pictures
  std::string text_to_image = "fal-ai/bytedance/seedream/v4/text-to-image";  // stills without them
  std::string image_to_video = "fal-ai/kling-video/v3/pro/image-to-video";   // a still into a clip
  unsigned variants = 3;

  static Models defaults() { return Models{}; }
  bool operator==(const Models&) const = default;
};

// A finished reel as its callers are told of it.
struct Reel {
  fs::path file;                      // ролик.mp4 in the shoot folder
  std::vector<std::string> notes;     // remarks about the scenario
  std::vector<std::string> report;    // the per-shot lines of отчёт.md
  std::vector<std::string> problems;  // why the reel is not ready
  std::uint64_t shots = 0;
  std::uint64_t took_secs = 0;    // from the shoot's start to the end of assembly
  std::uint32_t screen_secs = 0;  // the shots' planned seconds together
  bool operator==(const Reel&) const = default;
};

// One line about a finished reel: "ролик «{title}»: {shots} кадров, {screen}
// с экранного времени, снято за {took} с — {file}", then ". Собран, но не
// готов: " and the problems joined with "; " when there are any, then ". К
// сценарию: " and the notes likewise.
std::string summary(const script::Script& script, const Reel& reel);

// A title as a file name: `"*/:<>?\|` become "-", control characters a
// space; white space, then ".", then white space trimmed; the first 60
// characters; "ролик" when nothing is left.
std::string slug(std::string_view title);
// `slug` of a name that begins file names up to `longer_by` bytes longer,
// cut further as `world::slug` cuts it when the longest would not fit.
std::string slug(std::string_view name, std::size_t longer_by);

// Whether a scenario may be shot against the hero names of its world (none
// when the reel has no world): its hard refusals (`Script::refusals`, each
// name a card) as Unfit, each after "— ", one a line; none, it returns.
void приёмка(const script::Script& script, const std::vector<std::string>& heroes);

// The runner lock of a shoot folder: an exclusive lock on its ".снимается"
// (made 0666 before the umask when missing, never removed), held while the
// returned lock lives and never inherited by a child. Never waits: Busy when
// another handle holds it, in this process too; Io when the file cannot be
// opened or locked.
common::files::Lock занять(const fs::path& folder);

}  // namespace zizada_vazuvora::video
