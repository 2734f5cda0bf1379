// The folders of a context (settings/context.hpp): resolved once at start and
// handed to the libraries, which never look a folder up by themselves.
#pragma once

#include <filesystem>

namespace dedivu_duze::context {

namespace fs = std::filesystem;

struct Paths {
  fs::path home;       // the user's home folder
  fs::path state;      // the state folder: settings, keys, trust, ledgers
  fs::path data;       // the data folder of the settings (`data_dir`): queue, inbox
  fs::path runtime;    // the agent runtime's folder, state/"runtime"
  fs::path manifests;  // the component manifests, state/"manifests"
  fs::path bin;        // programs the components run, state/"bin"

  // The settings file, state/"ambrel.json".
  fs::path settings_file() const { return state / "ambrel.json"; }

  // The three roots given; the rest laid out under the state folder.
  static Paths with(fs::path home, fs::path state, fs::path data);
};

}  // namespace dedivu_duze::context
