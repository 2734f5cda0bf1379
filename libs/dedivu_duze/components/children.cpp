#include "dedivu_duze/components/children.hpp"

#include <algorithm>
#include <csignal>
#include <exception>

#include "common/files.hpp"
#include "common/json.hpp"
#include "dedivu_duze/components/process.hpp"
#include "platform/process.hpp"

namespace dedivu_duze::process {

namespace fs = std::filesystem;
using common::json::Json;

namespace {

// The file's children; whatever does not read as one is left out, since a
// child that cannot be told for sure is never signalled.
std::vector<NotedChild> read_file(const fs::path& file) {
  std::vector<NotedChild> out;
  std::optional<std::string> text;
  try {
    text = common::files::read_if_exists(file);
  } catch (const std::exception&) {
    return out;  // unreadable: nothing is noted that could be trusted
  }
  if (!text) return out;
  Json root;
  try {
    root = common::json::parse(common::files::skip_bom(*text)).to_json();
  } catch (const std::exception&) {
    return out;  // broken: the same
  }
  if (!root.is_object()) return out;
  for (const auto& [id, child] : root.items()) {
    const Json* pid = common::json::find(child, {"pid"});
    const Json* started = common::json::find(child, {"started"});
    const Json* command = common::json::find(child, {"command"});
    if (!pid || !pid->is_number_unsigned() || !started || !started->is_string() || !command || !command->is_array())
      continue;
    NotedChild noted{id, 0, started->get<std::string>(), {}};
    if (pid->get<std::uint64_t>() > UINT32_MAX) continue;
    noted.pid = pid->get<std::uint32_t>();
    bool texts = std::all_of(command->begin(), command->end(), [](const Json& a) { return a.is_string(); });
    if (!texts || command->empty()) continue;
    for (const auto& a : *command) noted.command.push_back(a.get<std::string>());
    out.push_back(std::move(noted));
  }
  return out;
}

}  // namespace

void Children::write(const std::vector<NotedChild>& children) {
  Json root = Json::object();
  for (const auto& c : children) root[c.id] = Json{{"pid", c.pid}, {"started", c.started}, {"command", c.command}};
  common::files::write_private(file_, common::json::pretty(root) + "\n");
}

void Children::add(std::string_view id, std::uint32_t pid, std::vector<std::string> command) {
  auto started = platform::start_time(pid);
  std::lock_guard g(m_);
  auto children = read_file(file_);
  std::erase_if(children, [&](const NotedChild& c) { return c.id == id; });
  if (started) children.push_back(NotedChild{std::string(id), pid, std::move(*started), std::move(command)});
  write(children);
}

void Children::remove(std::string_view id, std::uint32_t pid) {
  std::lock_guard g(m_);
  auto children = read_file(file_);
  auto before = children.size();
  std::erase_if(children, [&](const NotedChild& c) { return c.id == id && c.pid == pid; });
  if (children.size() != before) write(children);
}

std::vector<NotedChild> Children::noted() const {
  std::lock_guard g(m_);
  return read_file(file_);
}

std::vector<NotedChild> Children::end_leftovers(common::Clock& clock) {
  std::lock_guard g(m_);
  std::vector<NotedChild> ended;
  std::vector<std::uint32_t> pids;
  for (auto& c : read_file(file_)) {
    // The very process that was spawned, or none: the start time rules out a
    // later process under a reused pid. Its command line is not compared: a
    // service started through a script runs as its interpreter, or as the
    // program the script went on to exec, and is the same process still.
    if (platform::start_time(c.pid) != c.started) continue;
    pids.push_back(c.pid);
    ended.push_back(std::move(c));
  }
  end_groups(std::move(pids), clock);
  write({});
  return ended;
}

std::vector<std::uint32_t> end_groups(std::vector<std::uint32_t> pids, common::Clock& clock) noexcept {
  auto signal_all = [&](int sig) {
    for (auto pid : pids)
      if (!kill(pid, sig, true)) kill(pid, sig, false);
  };
  // A gone pid is not alive once it has been reaped, by its parent or, for a
  // child whose daemon was killed, by the system.
  auto wait_all = [&](common::Clock::Duration limit) {
    const auto deadline = clock.steady() + limit;
    for (;;) {
      std::erase_if(pids, [](std::uint32_t pid) { return !alive(pid); });
      if (pids.empty() || clock.steady() >= deadline) return;
      clock.sleep_for(std::chrono::milliseconds(200));
    }
  };
  try {
    if (pids.empty()) return pids;
    signal_all(SIGTERM);
    wait_all(std::chrono::seconds(10));
    if (pids.empty()) return pids;
    signal_all(SIGKILL);
    wait_all(std::chrono::seconds(5));
  } catch (const std::exception&) {
    // Only the clock may throw here; what is left is reported as left.
  }
  return pids;
}

}  // namespace dedivu_duze::process
