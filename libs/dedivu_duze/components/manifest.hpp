// Component manifests: one JSON object per local component the brain needs,
// either a service (started, watched and restarted) or a tool (only present).
//
// Format (every key matched exactly, in any order; unknown keys skipped at every
// level; a key given twice is a fault; optional keys may be absent or null, keys
// with a default may not be null):
//   id, name (text, required); kind ("service" | "tool", required);
//   description, explain (text); modes (list of Mode, empty = every role);
//   install {winget, brew: text; cmd, windows, macos: Command};
//   probe {"command": Command} | {"path": text}   (none: always installed);
//   start (Command); restart ("on-failure" | "always" | "never", default on-failure);
//   health {"http": {url}} | {"tcp": {addr}} | {"command": {Command keys}} |
//          {"process": {}}, each also with interval_s (default 15);
//   start_grace_s (u64, default 45); resources {vram_mb, ram_mb: u64, default 0};
//   depends_on (list of ids).
//   Command: {cmd (required), args (list), env (map), secrets (list), cwd}.
//
// Texts of commands, probe paths and health addresses may hold placeholders
// "{name}" of the runtime variables; `expand` fills them in by plain substring
// replacement. A value reaches a child as data only when it fills a whole
// program argument or an environment value: a shell script never has a value
// pasted into it, it gets the value as a positional parameter after the script
// (bash) or as an environment variable (PowerShell).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "dedivu_duze/settings/mode.hpp"

namespace dedivu_duze::manifest {

enum class Kind { Service, Tool };
enum class RestartPolicy { OnFailure, Always, Never };

std::string_view tag(Kind k);
std::string_view tag(RestartPolicy r);

// A program to run.
struct Command {
  std::string cmd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // of a name given twice the later value wins
  std::vector<std::string> secrets;        // secret-store names exported to the child
  std::optional<std::string> cwd;
  bool operator==(const Command&) const = default;
};

// Install methods per platform.
struct Install {
  std::optional<std::string> winget;
  std::optional<std::string> brew;
  std::optional<Command> cmd;
  std::optional<Command> windows;
  std::optional<Command> macos;
  bool operator==(const Install&) const = default;
};

// How to tell that a component is installed: a command that succeeds, or a path
// that exists.
struct PathProbe {
  std::string path;
  bool operator==(const PathProbe&) const = default;
};
using Probe = std::variant<Command, PathProbe>;

// How a running service is checked, every `interval_s` seconds.
struct HttpCheck {
  std::string url;  // a GET answered below 400
  bool operator==(const HttpCheck&) const = default;
};
struct TcpCheck {
  std::string addr;  // "host:port"; a connection opens
  bool operator==(const TcpCheck&) const = default;
};
struct ProcessCheck {  // healthy while the process runs
  bool operator==(const ProcessCheck&) const = default;
};
struct Health {
  std::variant<HttpCheck, TcpCheck, Command, ProcessCheck> check;
  std::uint64_t interval_s = 15;
  bool operator==(const Health&) const = default;
};

struct Resources {
  std::uint64_t vram_mb = 0;
  std::uint64_t ram_mb = 0;
  bool operator==(const Resources&) const = default;
};

struct Manifest {
  std::string id;
  std::string name;
  Kind kind = Kind::Tool;
  std::optional<std::string> description;
  std::optional<std::string> explain;
  std::vector<Mode> modes;  // empty: every role
  std::optional<Install> install;
  std::optional<Probe> probe;
  std::optional<Command> start;
  RestartPolicy restart = RestartPolicy::OnFailure;
  std::optional<Health> health;
  std::uint64_t start_grace_s = 45;
  Resources resources;
  std::vector<std::string> depends_on;
  bool operator==(const Manifest&) const = default;
};

// Reads one manifest text: exactly one object, only whitespace after it (a
// byte-order mark is the loader's to remove). Throws common::json::Error with
// the first fault in document order and its line and column.
Manifest parse(std::string_view text);

// The readers of the records, for values already parsed.
Manifest read_manifest(const common::json::Value& v);
Command read_command(const common::json::Value& v);
Install read_install(const common::json::Value& v);
Probe read_probe(const common::json::Value& v);
Health read_health(const common::json::Value& v);
Resources read_resources(const common::json::Value& v);
Mode read_mode(const common::json::Value& v);

// Placeholder name -> value (the runtime variables).
using Variables = std::map<std::string, std::string>;

// Every "{name}" of a variable replaced by its value, left to right without
// overlaps; braces around any other name stay. A value is not expanded again.
std::string expand(std::string_view text, const Variables& vars);

// The program and its arguments for a command, each expanded on its own and
// passed as one argument: a value never splits, joins or becomes shell text.
std::vector<std::string> argv(const Command& c, const Variables& vars);

}  // namespace dedivu_duze::manifest
