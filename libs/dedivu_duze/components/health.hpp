// Health probes of running services: an HTTP GET, a TCP connect, or a command,
// each within a time limit (5 s unless the caller says otherwise), and the TCP
// connect on its own with a limit of the caller's.
//
// A probe gives std::nullopt when the service is healthy, else the reason as a
// Russian text for people. URLs and addresses are shown after their placeholders
// were filled in; a command is shown by its `cmd` as the manifest writes it.
// Every function blocks its thread for at most about its limit; safe to call
// from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_text.hpp"
#include "dedivu_duze/components/manifest.hpp"
#include "dedivu_duze/components/process.hpp"

namespace dedivu_duze::health {

inline constexpr std::chrono::seconds kLimit{5};

// The outcome of one health entry of a manifest, placeholders filled from
// `vars`; a command is launched with `launch`. Nothing when healthy, else the
// failure text.
common::ErrorText check(const manifest::Health& health, const manifest::Variables& vars, const process::Launch& launch,
                        std::chrono::seconds limit = kLimit);

// GET `url` without a proxy: healthy on any status below 400.
common::ErrorText http(const std::string& url, std::chrono::seconds limit = kLimit);
// A TCP connection to `addr` ("host:port", "[v6]:port") can be made.
common::ErrorText tcp(const std::string& addr, std::chrono::seconds limit = kLimit);
// The command, built as every manifest command is, exits with status 0. Its
// process group is killed at the limit.
common::ErrorText run(const manifest::Command& cmd, const manifest::Variables& vars, const process::Launch& launch,
                      std::chrono::seconds limit = kLimit);

// A TCP connect to `addr` within `limit`, resolving included; the connection is
// closed at once.
struct Connect {
  enum class Outcome { Connected, Failed, TimedOut } outcome;
  std::string error;  // the system's text, when Failed
};
Connect connect(std::string_view addr, std::chrono::milliseconds limit);

// The last line of a program's output: one trailing line end ignored, the
// bytes after the line end before it, white space trimmed, invalid UTF-8
// replaced.
std::string last_line(std::string_view output);

}  // namespace dedivu_duze::health
