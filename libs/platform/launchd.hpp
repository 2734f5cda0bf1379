// Per-user launchd agents: the property list that describes one, and the
// `launchctl` tool that loads and unloads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/child.hpp"

namespace platform::launchd {

// A property list (XML, version 1.0) of an agent named `label` that runs
// `arguments` (the program first) at load, is started again whenever it ends,
// and writes standard output and error to `log`. Texts are XML-escaped.
std::string agent_plist(std::string_view label, const std::vector<std::string>& arguments, std::string_view log);

// Runs `launchctl` (looked up on PATH) with `args`, the terminal's standard
// streams passed through, and waits for it. Throws std::system_error "не
// запустить launchctl: {the system's text}" when it cannot be started.
common::child::Exit launchctl(const std::vector<std::string>& args);

// `text` with "&", "<" and ">" written as character entities.
std::string xml_escape(std::string_view text);

}  // namespace platform::launchd
