/*
 * Computes the runtime variables that fill manifest placeholders. runtime_vars_with_proxy calls
 * the discovery functions, which check candidate paths in a set order and return the first that
 * qualifies. When a search finds nothing, the variable falls back to a conventional path or a bare
 * program name. find_npm_cli builds on find_node, and the local model is read from the settings
 * file on every call. Nothing is cached, so each call reflects the file system as it is at that
 * moment.
 */
#include "dedivu_duze/components/runtime_vars.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/config.hpp"

namespace dedivu_duze {

namespace {

// Used when the settings file names no local model or cannot be loaded.
constexpr std::string_view kDefaultLocalModel = "qwen3.5:9b";
constexpr std::string_view kOllamaApp = "/Applications/Ollama.app/Contents/Resources/ollama";

std::string text(const fs::path& p) { return common::files::display(p); }

// The error_code overload makes an unreadable path count as not a file instead of throwing. Links
// are followed, so a link to a regular file passes and a folder never does.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Unlike is_file, any kind of entry counts, folders included; an error again means absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string local_model(const fs::path& settings_file) {
  config::Config settings;
  try {
    settings = config::Config::load(settings_file);
  } catch (const std::exception&) {
    // Any load failure, whether a missing file or a malformed value, falls back to the defaults
    // without a message.
    settings = config::Config::defaults();
  }
  std::string model = settings.local_model.value_or(std::string(kDefaultLocalModel));
  // Every leading "ollama/" is stripped, case-sensitively: "ollama/ollama/gemma3:4b" gives
  // "gemma3:4b", while "llama3/ollama/x" and "OLLAMA/x" stay as they are; an explicit empty value
  // stays empty.
  std::string_view m = model;
  while (m.starts_with("ollama/")) m.remove_prefix(7);
  return std::string(m);
}

}  // namespace

std::optional<fs::path> find_node(const fs::path& runtime) {
  for (const fs::path& p : {runtime / "node" / "node", runtime / "node" / "bin" / "node", runtime / "node"})
    if (is_file(p)) return p;
  for (const fs::path& e : common::files::entries(runtime)) {
    if (is_file(e / "node")) return e / "node";
    if (is_file(e / "bin" / "node")) return e / "bin" / "node";
  }
  return std::nullopt;
}

std::optional<fs::path> find_npm_cli(const fs::path& runtime) {
  auto node = find_node(runtime);
  if (!node) return std::nullopt;
  // The npm tree sits beside the executable's folder, or above it when that folder is "bin": both
  // runtime/node/bin/node and runtime/node/node give the base runtime/node.
  fs::path folder = node->parent_path();
  fs::path last = folder.filename();
  // An empty or non-UTF-8 folder name yields nothing, so the "bin" comparison below only ever sees
  // valid text.
  if (last.empty() || !common::unicode::valid(last.native())) return std::nullopt;
  fs::path base = folder;
  if (last == "bin") {
    if (!folder.has_parent_path()) return std::nullopt;
    base = folder.parent_path();
  }
  fs::path candidate = base / "node_modules" / "npm" / "bin" / "npm-cli.js";
  if (is_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_whisper(const fs::path& runtime) {
  fs::path dir = runtime / "whisper";
  if (is_file(dir / "whisper-cli")) return dir / "whisper-cli";
  for (const fs::path& e : common::files::entries(dir))
    if (is_file(e / "whisper-cli")) return e / "whisper-cli";
  return std::nullopt;
}

fs::path ffmpeg_cli(const fs::path& runtime) {
  fs::path package = runtime / "ffmpeg" / "node_modules" / "ffmpeg-static";
  // The .exe name is tried first; since present() is used, a folder with either name is accepted
  // too.
  if (present(package / "ffmpeg.exe")) return package / "ffmpeg.exe";
  if (present(package / "ffmpeg")) return package / "ffmpeg";
  return "ffmpeg";
}

fs::path ollama_cli() {
  if (present(fs::path(kOllamaApp))) return fs::path(kOllamaApp);
  return "ollama";
}

std::map<std::string, std::string> runtime_vars_with_proxy(const context::Paths& paths,
                                                           const std::optional<std::string>& proxy,
                                                           const fs::path& speech_model) {
  const fs::path& runtime = paths.runtime;
  std::map<std::string, std::string> v;
  // No proxy becomes an empty text, so the placeholder is always filled.
  v["cloud_proxy"] = proxy.value_or("");
  v["local_model"] = local_model(paths.settings_file());
  v["embed_model"] = "nomic-embed-text";
  v["home"] = text(paths.home);
  v["ollama"] = text(ollama_cli());
  v["ffmpeg"] = text(ffmpeg_cli(runtime));
  v["data"] = text(paths.data);
  v["runtime"] = text(runtime);
  // When discovery finds nothing, node, npm_cli and whisper_cli still get the conventional path,
  // so the map keeps the same 13 keys.
  v["node"] = text(find_node(runtime).value_or(runtime / "node" / "bin" / "node"));
  v["npm_cli"] = text(find_npm_cli(runtime).value_or(runtime / "node" / "node_modules" / "npm" / "bin" / "npm-cli.js"));
  v["whisper_cli"] = text(find_whisper(runtime).value_or(runtime / "whisper" / "whisper-cli"));
  v["whisper_model"] = text(speech_model);
  // Unlike node and whisper_cli, this path is built without any check on the file.
  v["brain_cli"] = text(runtime / "brain" / "node_modules" / "openvrisk" / "openvrisk.mjs");
  return v;
}

}  // namespace dedivu_duze
