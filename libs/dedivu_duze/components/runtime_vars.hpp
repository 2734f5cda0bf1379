// The runtime variables and the discovery of the programs the components use.
//
// Manifests name no program paths; their texts hold placeholders such as
// "{node}" or "{whisper_cli}" that are filled from the runtime variables, a map
// of 13 names to texts computed when a supervisor is built. The discovery
// functions behind it look into the runtime folder (the state folder's
// "runtime": "node", "brain", "ffmpeg", "whisper") on every call; they touch only
// the file system and the environment, create nothing and never fail: a path
// that cannot be examined counts as absent. A path "is a file" when its
// metadata, links followed, says regular file; it "exists" when its metadata can
// be read at all. Paths become texts with bad UTF-8 replaced by U+FFFD.
//
// All functions block on the file system; call them from blocking threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "dedivu_duze/settings/paths.hpp"

namespace dedivu_duze {

namespace fs = std::filesystem;

// The 13 variables: cloud_proxy, local_model, embed_model, home, ollama, ffmpeg,
// data, runtime, node, npm_cli, whisper_cli, whisper_model, brain_cli: home,
// data and runtime are the context's folders, and the settings file of its
// state folder is read (for `local_model`) on every call. `whisper_model` is
// the caller's `speech_model` (media/whisper.hpp finds it), so that this layer
// does not read the model choices.
std::map<std::string, std::string> runtime_vars_with_proxy(const context::Paths& paths,
                                                           const std::optional<std::string>& proxy,
                                                           const fs::path& speech_model);

// The Node.js executable: "node/node", "node/bin/node", "node", then "<entry>/node"
// and "<entry>/bin/node" for every entry of the runtime folder in listing order.
std::optional<fs::path> find_node(const fs::path& runtime);
// npm's "node_modules/npm/bin/npm-cli.js" beside that executable (above its "bin").
std::optional<fs::path> find_npm_cli(const fs::path& runtime);
// "whisper/whisper-cli", then "<entry>/whisper-cli" for the entries of "whisper".
std::optional<fs::path> find_whisper(const fs::path& runtime);
// ffmpeg of the "ffmpeg-static" npm package in "ffmpeg", else the bare "ffmpeg".
fs::path ffmpeg_cli(const fs::path& runtime);
// The copy inside the Ollama application when present, else the bare "ollama".
fs::path ollama_cli();

}  // namespace dedivu_duze
