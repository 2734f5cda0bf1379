// Turning a manifest command into a child process, and reading `lsof`.
//
// `build` prepares (does not start) the child of a manifest `Command`: the
// program and each argument expanded from the runtime variables on their own (a
// value never splits into several arguments or becomes shell text), the state
// folder's "bin" first on PATH when that folder exists and the command does not
// set PATH itself, the command's environment expanded, then its secrets from the
// secret store (a missing one is left out silently), the working folder, and a
// process group of its own. The child is killed with its group when its handle
// is dropped while it runs. Standard streams are the caller's to set. Reading
// secrets may block up to the store's own time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/child.hpp"
#include "dedivu_duze/components/manifest.hpp"

namespace dedivu_duze::process {

// Every "{name}" of a runtime variable replaced by its value; other braces stay.
inline std::string expand(std::string_view text, const manifest::Variables& vars) {
  return manifest::expand(text, vars);
}

common::child::Command build(const manifest::Command& cmd, const manifest::Variables& vars);

// The pid of the first listener in `lsof` output: the first line whose second
// column is an unsigned 32-bit decimal number (one leading "+" allowed).
std::optional<std::uint32_t> parse_listener(std::string_view lsof_output);

}  // namespace dedivu_duze::process
