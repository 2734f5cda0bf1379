/*
 * Runs the runtime's command line as a Brain, one child process per question, and turns what it
 * prints into a Reply or an Error. send builds the agent parameters and adds the operator token,
 * read fresh from the settings file. It then runs node with the entry script and waits up to
 * timeout plus kGrace. Non-blank standard output is taken as the answer whatever the exit status;
 * otherwise a time-out, or complaint() of standard error, becomes the error. at and the with_
 * methods return changed copies and are meant to be chained; is_ready only probes the health path
 * over HTTP.
 */
#include "ambrel_brain/openvrisk_cli.hpp"

#include <atomic>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "ambrel_brain/agent.hpp"
#include "ambrel_brain/openvrisk.hpp"
#include "ambrel_brain/provision.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/child.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/components/runtime_vars.hpp"
#include "dedivu_duze/settings/net.hpp"

namespace ambrel_brain::openvrisk {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Limit for the health probe in is_ready.
constexpr auto kHealthLimit = 3s;
// How long a child may outlive the time-out it was handed before it is killed.
constexpr auto kGrace = 60s;

// Only ASCII letters are lowered and other bytes are left as they are. So "Unauthorized: bad
// token" and "then ERROR happened" both match.
bool mentions_failure(std::string_view line) {
  std::string lower(line);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"error", "cannot", "unauthorized"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string> gateway_token(const fs::path& home, std::string_view profile) {
  std::string text;
  try {
    text = common::files::read(provision::config_path(home, profile));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // allow_exceptions is false, so malformed text yields a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto gateway = doc.find("gateway");
  if (gateway == doc.end() || !gateway->is_object()) return std::nullopt;
  auto auth = gateway->find("auth");
  if (auth == gateway->end() || !auth->is_object()) return std::nullopt;
  auto token = auth->find("token");
  if (token == auth->end() || !token->is_string()) return std::nullopt;
  const auto& value = token->get_ref<const std::string&>();
  if (common::unicode::trim(value).empty()) return std::nullopt;
  // The untrimmed text is returned: " spaced " keeps its spaces, and only an all-blank token
  // counts as none.
  return value;
}

std::string complaint(std::string_view error_output) {
  std::optional<std::string_view> first;
  while (!error_output.empty()) {
    auto end = error_output.find('\n');
    std::string_view line = error_output.substr(0, end);
    // With no newline left, the whole rest is consumed and the loop ends. For "a\r\nb" the first
    // line is "a\r", whose "\r" the trim below removes.
    error_output.remove_prefix(end == std::string_view::npos ? error_output.size() : end + 1);
    line = common::unicode::trim(line);
    // The "Node.js v…" footer is skipped so it can never become the fallback first line.
    if (line.empty() || line.starts_with("Node.js v")) continue;
    if (mentions_failure(line)) return std::string(line);
    if (!first) first = line;
  }
  return first ? std::string(*first) : "раннтайм ничего не ответил";
}

OpenVriskBrain OpenVriskBrain::at(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  OpenVriskBrain brain;
  brain.url = std::string(url);
  brain.profile = std::string(runtime::kProfile);
  return brain;
}

OpenVriskBrain OpenVriskBrain::local(std::uint16_t port) { return at(fmt::format("http://127.0.0.1:{}", port)); }

OpenVriskBrain OpenVriskBrain::with_runtime(const fs::path& runtime) const {
  OpenVriskBrain brain = *this;
  // When no pinned Node.js is found, node keeps its earlier value, by default "node" from the
  // search path.
  if (auto found = dedivu_duze::find_node(runtime)) brain.node = *found;
  brain.script = runtime / runtime::kEntryScript;
  return brain;
}

OpenVriskBrain OpenVriskBrain::with_home(const fs::path& home) const {
  OpenVriskBrain brain = *this;
  brain.home = home;
  return brain;
}

bool OpenVriskBrain::is_ready() {
  auto p = dedivu_duze::net::probe(url + std::string(runtime::kHealthPath), kHealthLimit);
  // Only an answered probe with status 200–299 counts. 503, a 404 from a wrong path, or nobody
  // listening all give false.
  return p.outcome == dedivu_duze::net::Probe::Outcome::Answered && p.status >= 200 && p.status <= 299;
}

Reply OpenVriskBrain::send(const session::SessionKey& key, std::string_view message, const models::Model& model) {
  auto start = Steady::now();
  std::string id = openvrisk::request_id();
  nlohmann::json params = agent_params(key, message, model, id);

  common::child::Command cmd;
  cmd.program = node.string();
  cmd.args = {script.string(), std::string(runtime::kProfileFlag), profile, "gateway", "call", "agent"};
  if (auto token = gateway_token(home, profile)) {
    cmd.args.push_back("--token");
    cmd.args.push_back(*token);
  }
  // The parameters are dumped compactly, with non-ASCII kept as is and invalid UTF-8 replaced
  // rather than throwing. The runtime gets its time-out in milliseconds, e.g. "600000".
  cmd.args.insert(cmd.args.end(), {"--params", params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                   "--expect-final", "--timeout", std::to_string(timeout.count()), "--json"});
  cmd.in = common::child::Stdio::Null;
  cmd.out = common::child::Stdio::Pipe;
  cmd.err = common::child::Stdio::Pipe;

  common::child::Output run;
  try {
    // The child is killed only kGrace after the runtime's own time-out, e.g. 600 s + 60 s.
    run = common::child::run(cmd, {.limit = timeout + kGrace});
  } catch (const std::system_error& e) {
    throw Error::no_answer(fmt::format("не запустить раннтайм: {}", e.code().message()));
  }

  std::string out = common::unicode::lossy(run.out);
  // Output is checked before the time-out flag and exit status, so any printed answer counts, even
  // from a run that failed or timed out.
  if (!common::unicode::trim(out).empty()) {
    Reply reply;
    reply.text = extract_reply(out);
    reply.model = agent::model_from_response(out);
    reply.usage = agent::usage_from_response(out);
    reply.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
    return reply;
  }
  if (run.timed_out)
    throw Error::timeout(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  throw Error::refused(complaint(common::unicode::lossy(run.err)));
}

Reply OpenVriskBrain::stream(const session::SessionKey& key, std::string_view message, const models::Model& model,
                             const OnDelta&) {
  // The command line cannot stream, so the whole answer comes from send and the delta callback
  // goes unused.
  return send(key, message, model);
}

}  // namespace ambrel_brain::openvrisk
