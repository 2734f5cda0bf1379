// Calls of the agent runtime's command line under a time limit: the listing of
// the runtime's scheduled jobs (published to the app) and the re-indexing of
// its memory. All blocking; callers run them on blocking or OS threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child.hpp"
#include "common/json.hpp"

namespace ambrel_brain::cron {

namespace fs = std::filesystem;

// One scheduled job of the runtime as the app sees it.
struct AgentJob {
  std::string id;
  std::string name;  // the id when the job has no name
  bool enabled = true;
  std::optional<std::string> kind;    // kind of its schedule
  std::optional<std::uint64_t> next;  // next run, seconds since the epoch
  std::optional<std::string> last;    // status of the last run, as the runtime words it
  bool operator==(const AgentJob&) const = default;
};
// {"enabled", "id", "kind", "last", "name", "next"}, absent values as null.
common::json::Json to_json(const AgentJob& job);
common::json::Json to_json(const std::vector<AgentJob>& jobs);

// Runs the command with standard output piped (drained while it runs),
// standard error discarded and standard input inherited. Its output once it
// has exited, whatever its status; std::nullopt when it cannot start or is
// still running at the limit (then it and its process group are killed).
std::optional<std::string> run(common::child::Command command, std::chrono::seconds limit);

// The jobs in the JSON object that the runtime prints for "cron list --json",
// possibly after other lines. Empty when there is none.
std::vector<AgentJob> parse(std::string_view output);

// The runtime's command line: Node.js and the runtime's entry script.
struct Cli {
  fs::path node;
  fs::path script;
};

// The command line installed in the runtime folder: the Node.js that the tool
// discovery finds there and the entry script of the runtime's package.
// std::nullopt when there is no Node.js.
std::optional<Cli> installed_cli(const fs::path& runtime);

// "cron list" of the profile within 20 seconds, with the gateway's operator
// token when there is one; empty on any failure, including a script that is
// not there (the runtime is not installed).
std::vector<AgentJob> jobs(const Cli& cli, std::string_view profile, const std::optional<std::string>& token);
// The same with the runtime folder's command line and the operator token of
// the profile's runtime settings in the home folder `home`.
std::vector<AgentJob> jobs(const fs::path& runtime, const fs::path& home, std::string_view profile);
// "memory index" of the profile within 120 seconds, printing whether it
// worked (a run that fails or exits with an error did not); does nothing when
// Node.js or the script is not there.
void reindex(const Cli& cli, std::string_view profile);
void reindex(const fs::path& runtime, std::string_view profile);

}  // namespace ambrel_brain::cron
