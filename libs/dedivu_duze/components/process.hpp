// Turning a manifest command into a child process, ending process trees, and
// finding the listener of a TCP port.
//
// `build` prepares (does not start) the child of a manifest `Command`: the
// program and each argument expanded from the runtime variables on their own (a
// value never splits into several arguments or becomes shell text), the
// launch's "bin" folder first on PATH when that folder exists and the command
// does not set PATH itself, the command's environment expanded, then its
// secrets from the secret store of the launch's state folder (a missing one is
// left out silently), the working folder, and a process group of its own. The
// child is killed with its group when its handle is dropped while it runs.
// Standard streams are the caller's to set. Reading secrets may block up to
// the store's own time-out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/child.hpp"
#include "common/clock.hpp"
#include "dedivu_duze/components/manifest.hpp"

namespace dedivu_duze::process {

// Every "{name}" of a runtime variable replaced by its value; other braces stay.
inline std::string expand(std::string_view text, const manifest::Variables& vars) {
  return manifest::expand(text, vars);
}

// What every child of the components is launched with, resolved once by the
// caller: nothing here is looked up while a child is built.
struct Launch {
  std::filesystem::path bin;               // programs installed for the components, first on PATH
  std::filesystem::path state;             // the state folder whose secret store holds the secrets
  std::optional<std::string> search_path;  // the PATH this process started with, after "bin"
};

common::child::Command build(const manifest::Command& cmd, const manifest::Variables& vars, const Launch& launch);

// The pid of the first listener in `lsof` output: the first line whose second
// column is an unsigned 32-bit decimal number (one leading "+" allowed).
std::optional<std::uint32_t> parse_listener(std::string_view lsof_output);

// Signals go straight through kill(2) and killpg(2), no tool in between.

// Sends `sig` to the process `pid`, or with `group` to the process group led by
// it. False when the call failed: no such process or group, or one this user
// may not signal. A pid of 0 or beyond the system's range is never signalled
// (0 and negative numbers would reach this program's own group or everyone).
bool kill(std::uint32_t pid, int sig, bool group);
// Whether a process `pid` exists that this user may signal.
bool alive(std::uint32_t pid);
// Whether `pid` is gone within `limit`: checked at once, then every 200 ms.
bool gone(std::uint32_t pid, common::Clock::Duration limit, common::Clock& clock);
// Ends the process and what it started: TERM to its group (to the pid alone
// when it leads no group), up to 10 s for it to go, then KILL the same way and
// up to 5 s more. Throws std::runtime_error "процесс {} пережил и SIGTERM, и
// SIGKILL" when it outlives both.
void kill_tree(std::uint32_t pid, common::Clock& clock);

// The pid listening on the TCP port at the end of `addr` ("host:port"), as
// `lsof -nP -iTCP:<port> -sTCP:LISTEN` lists it; none when the port text is not
// all digits, `lsof` cannot run, or nothing listens. Blocks while `lsof` runs.
std::optional<std::uint32_t> port_listener(std::string_view addr);

}  // namespace dedivu_duze::process
