/*
 * Runs the agent runtime's command line as a child process and reads what it prints. `jobs` and
 * `reindex` build the same base command (Node.js, the entry script, `--profile` and the profile),
 * append their subcommand and run it through `finished` under their own time limit. `jobs` hands
 * the output to `parse`, which reads the JSON object from the first '{' on and turns each element
 * of its "jobs" array into an `AgentJob` through `job_of`. The path-taking overloads first locate
 * Node.js and the script in the runtime folder.
 */
#include "ambrel_brain/cron.hpp"

#include <exception>
#include <system_error>

#include "ambrel_brain/openvrisk_cli.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/components/runtime_vars.hpp"

namespace ambrel_brain::cron {

namespace json = common::json;

namespace {

constexpr std::chrono::seconds kListLimit{20};
constexpr std::chrono::seconds kIndexLimit{120};

// The element's own member when it has one, else the member of its sub-object.
const json::Json* member(const json::Json& e, const char* key, const char* outer, const char* inner) {
  // An own member wins as soon as it exists, whatever its type. For example, "scheduleKind":1 is
  // found here, `text` then rejects it, and "schedule"."kind" is never consulted.
  if (auto own = json::find(e, {key})) return own;
  return json::find(e, {outer, inner});
}

std::optional<std::string> text(const json::Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<AgentJob> job_of(const json::Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto id = text(json::find(e, {"id"}));
  // An element without a string id is skipped entirely.
  if (!id) return std::nullopt;
  AgentJob job;
  job.id = *id;
  auto name = text(json::find(e, {"name"}));
  // A name of only whitespace, such as " ", falls back to the id; a non-blank name is kept
  // untrimmed.
  job.name = name && !common::unicode::trim(*name).empty() ? *name : *id;
  // A missing or non-boolean "enabled" leaves the default true.
  if (auto it = e.find("enabled"); it != e.end() && it->is_boolean()) job.enabled = it->get<bool>();
  job.kind = text(member(e, "scheduleKind", "schedule", "kind"));
  // Only an unsigned integer counts, so -5 and 1.5 leave `next` empty. Milliseconds become whole
  // seconds, so 90999 gives 90 and 999 gives 0.
  if (auto* next = member(e, "nextRunAtMs", "state", "nextRunAtMs"); next && next->is_number_unsigned())
    job.next = next->get<std::uint64_t>() / 1000;
  job.last = text(member(e, "lastRunStatus", "state", "lastRunStatus"));
  return job;
}

bool installed(const Cli& cli) {
  std::error_code ec;
  // The error_code form makes a path that cannot be checked count as absent instead of throwing.
  return fs::exists(cli.script, ec);
}

common::child::Command command(const Cli& cli, std::string_view profile) {
  common::child::Command c;
  c.program = cli.node.string();
  c.args = {cli.script.string(), "--profile", std::string(profile)};
  return c;
}

// The child's end and output; std::nullopt when it could not start or ran past the limit.
std::optional<common::child::Output> finished(common::child::Command command, std::chrono::seconds limit) {
  // The three streams are set here whatever the caller put in them, so only standard output ever
  // reaches the caller.
  command.in = common::child::Stdio::Inherit;
  command.out = common::child::Stdio::Pipe;
  command.err = common::child::Stdio::Null;
  try {
    auto result = common::child::run(command, {.limit = limit});
    if (result.timed_out) return std::nullopt;
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

json::Json to_json(const AgentJob& job) {
  auto opt = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };
  return json::Json{{"id", job.id},          {"name", job.name},      {"enabled", job.enabled},
                    {"kind", opt(job.kind)}, {"next", opt(job.next)}, {"last", opt(job.last)}};
}

json::Json to_json(const std::vector<AgentJob>& jobs) {
  auto j = json::Json::array();
  for (const auto& job : jobs) j.push_back(to_json(job));
  return j;
}

std::optional<std::string> run(common::child::Command command, std::chrono::seconds limit) {
  auto result = finished(std::move(command), limit);
  if (!result) return std::nullopt;
  // The exit status is not looked at: a listing printed before a failing exit is still used.
  return std::move(result->out);
}

std::vector<AgentJob> parse(std::string_view output) {
  std::vector<AgentJob> jobs;
  // Lines printed before the JSON are skipped by starting at the first '{'. The parse does not
  // throw, and any text after the object makes the document discarded, so the result is empty.
  auto brace = output.find('{');
  if (brace == std::string_view::npos) return jobs;
  auto doc = json::Json::parse(output.substr(brace), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return jobs;
  auto list = doc.find("jobs");
  if (list == doc.end() || !list->is_array()) return jobs;
  for (const auto& e : *list)
    if (auto job = job_of(e)) jobs.push_back(std::move(*job));
  return jobs;
}

std::optional<Cli> installed_cli(const fs::path& runtime) {
  auto node = dedivu_duze::find_node(runtime);
  if (!node) return std::nullopt;
  return Cli{*node, runtime / runtime::kEntryScript};
}

std::vector<AgentJob> jobs(const fs::path& runtime, const fs::path& home, std::string_view profile) {
  auto cli = installed_cli(runtime);
  // Without the entry script no child is started at all.
  if (!cli || !installed(*cli)) return {};
  return jobs(*cli, profile, openvrisk::gateway_token(home, profile));
}

void reindex(const fs::path& runtime, std::string_view profile) {
  if (auto cli = installed_cli(runtime)) reindex(*cli, profile);
}

std::vector<AgentJob> jobs(const Cli& cli, std::string_view profile, const std::optional<std::string>& token) {
  if (cli.node.empty() || !installed(cli)) return {};
  auto c = command(cli, profile);
  // The arguments run in the order script, `--profile`, profile, `cron`, `list`, then `--token`
  // with the token when there is one, and `--json` last.
  c.args.insert(c.args.end(), {"cron", "list"});
  if (token) c.args.insert(c.args.end(), {"--token", *token});
  c.args.push_back("--json");
  auto out = run(std::move(c), kListLimit);
  if (!out) return {};
  return parse(*out);
}

void reindex(const Cli& cli, std::string_view profile) {
  if (cli.node.empty() || !installed(cli)) return;
  auto c = command(cli, profile);
  c.args.insert(c.args.end(), {"memory", "index"});
  // Only a run that ended well counts: a failing command line must not be
  // reported as a done re-index.
  auto result = finished(std::move(c), kIndexLimit);
  // A timeout, a failure to start and a non-zero exit all print the failure line. On success the
  // trimmed output follows the message.
  if (!result || !result->exit.success()) common::out::line("память не переиндексирована");
  else common::out::line("память переиндексирована: {}", common::unicode::trim(result->out));
}

}  // namespace ambrel_brain::cron
