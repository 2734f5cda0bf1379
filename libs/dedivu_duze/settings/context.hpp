// The context a command or the daemon hands down to the libraries: the folders
// it works in, the clock, and how outgoing HTTP clients are made. It is
// resolved once at start (`from_process`, the one place besides the settings
// record that reads the process environment) and passed on as a parameter, so
// a library never looks up a folder or an environment variable by itself.
// Tests build one on a temporary folder (`under`) instead of setting
// process-wide variables.
//
// A Context is a plain value: copy it, or pass the pieces a library needs.
// The clock it names must outlive every copy.
#pragma once

#include <optional>
#include <string>

#include "common/clock.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/paths.hpp"

namespace dedivu_duze::context {

struct Context {
  Paths paths;
  common::Clock& clock;
  net::Http http;
  // The PATH the process started with, handed on to the children it launches
  // (after programs of its own); none when it had none.
  std::optional<std::string> search_path;
  // AMBREL_HOST as the process was given it (even empty): where the program's
  // own updates come from.
  std::optional<std::string> update_host;
  // VIREZOV_GATEWAY_PORT when set and not empty: a test points the daemon's
  // agent at a fake runtime's gateway with it.
  std::optional<std::string> gateway_port;

  // From the process environment (every folder of `Paths` but the data
  // folder, the CA file, PATH, the update host, the gateway port) and the
  // data folder of `data_dir`, with the system clock.
  static Context from_process(const fs::path& data_dir);
  // Everything under `root` (root/"home", root/"state", root/"data",
  // root/"tmp"; nothing is created), HTTP clients without a CA file of their
  // own, no PATH, no update host, no gateway port.
  static Context under(const fs::path& root, common::Clock& clock);
};

}  // namespace dedivu_duze::context
