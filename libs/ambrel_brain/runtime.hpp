// The agent runtime as the daemon relies on it.
//
// The runtime is an outside Node.js program (an npm package) that the supervisor
// installs into the runtime folder's "brain" subfolder and runs as a local
// gateway. The daemon stores none of its keys or tokens; it only reads and calls
// what is named here:
//   - the gateway: WebSocket on 127.0.0.1:19100 and HTTP GET "/health";
//   - the command line: Node.js running the entry script below with
//     "--profile" "ambrel" first;
//   - the profile folder ".openvrisk-ambrel" in the home folder: the device
//     identity files, the settings file, the meeting notes folder of its
//     workspace, its state database, and the agents' conversations: the
//     session transcripts and transcript databases, and each agent's session
//     index (session key → {"sessionId"}) beside its transcripts;
//   - the answer layout of its "agent" method (see openvrisk.hpp, agent.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel_brain::runtime {

namespace fs = std::filesystem;

// The gateway.
inline constexpr std::string_view kGatewayHost = "127.0.0.1";
inline constexpr std::uint16_t kGatewayPort = 19100;
inline constexpr std::string_view kHealthPath = "/health";
// The gateway's port for the daemon's agent: kGatewayPort, unless `chosen`
// (the settings module's test-only gateway port) is a port number other than
// 0, naming the port of a fake runtime; the host stays 127.0.0.1.
std::uint16_t gateway_port(const std::optional<std::string>& chosen);

// The profile every call names; the runtime keeps its files in ".openvrisk-{profile}".
inline constexpr std::string_view kProfile = "ambrel";
inline constexpr std::string_view kProfileFlag = "--profile";
inline constexpr std::string_view kProfileFolderPrefix = ".openvrisk-";

// Inside the profile folder.
inline constexpr std::string_view kIdentityFolder = "identity";
inline constexpr std::string_view kDeviceFile = "device.json";           // in the identity folder
inline constexpr std::string_view kDeviceAuthFile = "device-auth.json";  // in the identity folder
inline constexpr std::string_view kSettingsFile = "openvrisk.json";
inline constexpr std::string_view kMeetingsFolder = "workspace/встречи";
inline constexpr std::string_view kStateDatabase = "state/openvrisk.sqlite";
inline constexpr std::string_view kAgentsFolder = "agents";         // one folder per agent
inline constexpr std::string_view kSessionsFolder = "sessions";     // in an agent's folder: "{session id}.jsonl"
inline constexpr std::string_view kSessionIndex = "sessions.json";  // in the sessions folder

// Inside the daemon's runtime folder (the state folder's "runtime").
inline constexpr std::string_view kRuntimeFolder = "runtime";
inline constexpr std::string_view kEntryScript = "brain/node_modules/openvrisk/openvrisk.mjs";

// The home folder `home` joined with ".openvrisk-{profile}".
fs::path profile_dir(const fs::path& home, std::string_view profile = kProfile);
// The "runtime" subfolder of the state folder `state`.
fs::path runtime_dir(const fs::path& state);

}  // namespace ambrel_brain::runtime
