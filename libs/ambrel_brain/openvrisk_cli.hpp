// The runtime's own command line as a `Brain`: the fallback for a machine
// where the runtime's device identity cannot be loaded, so the daemon cannot
// sign a gateway connection itself. Each question runs one child process,
//   node <script> --profile <profile> gateway call agent [--token <token>]
//        --params <json> --expect-final --timeout <ms> --json
// which connects to the local gateway, waits for the final answer and prints
// it as JSON. Slow (a Node.js start per question) and it cannot stream.
//
// The operator token is passed on that command line because the runtime takes
// it nowhere else; it is read from the runtime's settings file at every
// question, so a changed token applies at once.
//
// Thread safety: no shared mutable state; calls from several threads run
// separate children side by side. Every call blocks its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel_brain/brain.hpp"

namespace ambrel_brain::openvrisk {

namespace fs = std::filesystem;

// The gateway's operator token from the runtime's settings file of `profile`
// in the home folder `home`:
// "gateway" → "auth" → "token" when that is a text that is not blank (returned
// as written, not trimmed). Nothing when the file cannot be read or parsed.
std::optional<std::string> gateway_token(const fs::path& home, std::string_view profile);

// The line of a failed run's error output that explains it: the first line
// (trimmed, blank lines and the "Node.js v…" footer left out) that mentions
// "error", "cannot" or "unauthorized" in any case, else the first line, else
// "раннтайм ничего не ответил".
std::string complaint(std::string_view error_output);

class OpenVriskBrain final : public Brain {
 public:
  // `url` without its trailing "/"; node "node" from the search path, no script.
  static OpenVriskBrain at(std::string_view url);
  // at("http://127.0.0.1:{port}").
  static OpenVriskBrain local(std::uint16_t port);
  // The runtime's pinned Node.js when the runtime folder has one, and the
  // entry script "brain/node_modules/openvrisk/openvrisk.mjs" of that folder.
  OpenVriskBrain with_runtime(const fs::path& runtime) const;
  // The profile's operator token is read from the home folder `home`.
  OpenVriskBrain with_home(const fs::path& home) const;

  // GET {url}/health within 3 s, directly (never through the cloud proxy):
  // true for a 2xx status. Runs no child.
  bool is_ready() override;
  // Throws Error: NoAnswer when the program cannot start, Refused for an
  // answer without text or a run that printed nothing, Timeout when the child
  // outlives the runtime's own time-out by a minute (it is then killed).
  Reply send(const session::SessionKey& key, std::string_view message, const models::Model& model) override;
  // The same as `send`; `on_delta` is never called.
  Reply stream(const session::SessionKey& key, std::string_view message, const models::Model& model,
               const OnDelta& on_delta) override;
  std::string_view name() const override { return "OpenVrisk"; }

  std::string url;
  fs::path node = "node";
  fs::path script;
  std::string profile;
  fs::path home;                               // holding the profile folder
  std::chrono::milliseconds timeout{600'000};  // handed to the runtime as its own
};

}  // namespace ambrel_brain::openvrisk
