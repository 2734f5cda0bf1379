// The context a command or the daemon hands down to the libraries: the folders
// it works in, the clock, how outgoing HTTP clients are made, and where the
// outside services are. It is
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
#include "dedivu_duze/settings/services.hpp"

namespace dedivu_duze::context {

struct Context {
  Paths paths;
  common::Clock& clock;
  net::Http http;
  // The PATH the process started with, handed on to the children it launches
  // (after programs of its own); none when it had none.
  std::optional<std::string> search_path;
  // Where the outside services are (the program's own updates included).
  Services services;
  // VIREZOV_GATEWAY_PORT when set and not empty: a test points the daemon's
  // agent at a fake runtime's gateway with it.
  std::optional<std::string> gateway_port;

  // From the process environment (every folder of `Paths` but the data
  // folder, the CA file, PATH, the services' addresses, the gateway port) and
  // the data folder of `data_dir`, with the system clock.
  static Context from_process(const fs::path& data_dir);
  // Everything under `root` (root/"home", root/"state", root/"data",
  // root/"tmp"; nothing is created), HTTP clients without a CA file of their
  // own, no PATH, no gateway port, and every service nowhere
  // (`Services::nowhere`): a test points the ones it uses at its fakes.
  static Context under(const fs::path& root, common::Clock& clock);
};

}  // namespace dedivu_duze::context
