// The folders of a context (settings/context.hpp): resolved once at start and
// handed to the libraries, which never look a folder up by themselves.
#pragma once

#include <filesystem>
#include <optional>

namespace dedivu_duze::context {

namespace fs = std::filesystem;

struct Paths {
  fs::path home;           // the user's home folder
  fs::path state;          // the state folder: settings, keys, trust, ledgers
  fs::path data;           // the data folder of the settings (`data_dir`): queue, inbox
  fs::path runtime;        // the agent runtime's folder, state/"runtime"
  fs::path manifests;      // the component manifests, state/"manifests"
  fs::path bin;            // programs the components run, state/"bin"
  fs::path temp;           // the system's temporary folder: calls make their scratch folders in it
  fs::path tools_runtime;  // where the reel tools look for ffmpeg and ffprobe
  // Where Windows keeps the tools winget installed, when the system names it.
  std::optional<fs::path> local_app_data;
  // HOME alone, as launchd knows the user: the per-user agents and their logs
  // live under it. None when it is unset, empty or not UTF-8.
  std::optional<fs::path> launchd_home;

  // The settings file, state/"ambrel.json".
  fs::path settings_file() const { return state / "ambrel.json"; }

  // The three roots given, the rest laid out from them: runtime, manifests,
  // bin and a temporary folder "tmp" in the state folder, the tools' runtime
  // the same as `runtime`, launchd's home the same as `home`, no Windows folder.
  static Paths with(fs::path home, fs::path state, fs::path data);
};

}  // namespace dedivu_duze::context
