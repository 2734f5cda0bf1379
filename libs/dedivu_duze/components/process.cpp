/*
 * Implements the process helpers. build turns a manifest command into a common::child::Command
 * with expanded values, a PATH, secrets and a process group of its own. kill, alive, gone and
 * kill_tree signal and poll pids through kill(2) and killpg(2), and they wait through a Clock so a
 * test clock can drive the waits. port_listener runs lsof for one port, and parse_listener picks
 * the pid out of lsof's text.
 */
#include "dedivu_duze/components/process.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/secrets.hpp"

namespace dedivu_duze::process {

namespace {

// Splits a line on spaces, tabs, CR, VT and FF into non-empty fields. An empty or blank line gives
// no fields.
std::vector<std::string_view> fields(std::string_view line) {
  constexpr std::string_view ws = " \t\v\f\r";
  std::vector<std::string_view> out;
  for (;;) {
    auto b = line.find_first_not_of(ws);
    if (b == std::string_view::npos) return out;
    line.remove_prefix(b);
    auto e = line.find_first_of(ws);
    out.push_back(line.substr(0, e));
    if (e == std::string_view::npos) return out;
    line.remove_prefix(e);
  }
}

// Accepts one optional "+" followed by digits only. from_chars must consume the whole field and
// the value must fit 32 bits, so "12x" and 4294967296 both give none.
std::optional<std::uint32_t> parse_pid(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

common::child::Command build(const manifest::Command& cmd, const manifest::Variables& vars, const Launch& launch) {
  common::child::Command child;
  child.program = expand(cmd.cmd, vars);
  child.args.reserve(cmd.args.size());
  for (const auto& a : cmd.args) child.args.push_back(expand(a, vars));

  // The "bin" folder comes first, so a program installed there wins.
  std::error_code ec;
  // The error_code form means a missing or unreadable bin folder does not throw; PATH is simply
  // left alone. The inherited PATH is appended only when it is valid UTF-8, otherwise PATH is the
  // bin folder alone.
  if (std::filesystem::is_directory(launch.bin, ec) && !cmd.env.contains("PATH")) {
    std::string path = launch.bin.string();
    if (launch.search_path && common::unicode::valid(*launch.search_path)) path += ":" + *launch.search_path;
    child.env["PATH"] = std::move(path);
  }
  // The command's own env is applied after any PATH set here, and secrets after that, so a secret
  // overrides an env entry of the same name.
  for (const auto& [name, value] : cmd.env) child.env[name] = expand(value, vars);
  for (const auto& name : cmd.secrets)
    if (auto value = secrets::get(launch.state, name)) child.env[name] = std::move(*value);
  if (cmd.cwd) child.cwd = expand(*cmd.cwd, vars);
  // The child leads its own group, which lets kill_tree reach its descendants with killpg.
  child.own_group = true;
  return child;
}

// Skips lines with fewer than two fields and the header line whose second column is "PID". A CR
// before the newline is dropped so it does not stick to the last field.
std::optional<std::uint32_t> parse_listener(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto f = fields(line);
    if (f.size() < 2 || f[1] == "PID") continue;
    if (auto pid = parse_pid(f[1])) return pid;
  }
  return std::nullopt;
}

bool kill(std::uint32_t pid, int sig, bool group) {
  // pid_t is signed. 0 would address the caller's own group, and a value above INT_MAX would
  // become negative after the cast, so both are refused.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  auto p = static_cast<pid_t>(pid);
  return (group ? ::killpg(p, sig) : ::kill(p, sig)) == 0;
}

// Signal 0 checks that the process exists and may be signalled, without delivering anything.
bool alive(std::uint32_t pid) { return kill(pid, 0, false); }

bool gone(std::uint32_t pid, common::Clock::Duration limit, common::Clock& clock) {
  auto deadline = clock.steady() + limit;
  for (;;) {
    if (!alive(pid)) return true;
    if (clock.steady() >= deadline) return false;
    clock.sleep_for(std::chrono::milliseconds(200));
  }
}

void kill_tree(std::uint32_t pid, common::Clock& clock) {
  auto signal = [&](int sig) {
    // killpg fails when pid leads no group, so the pid alone is signalled instead.
    if (!kill(pid, sig, true)) kill(pid, sig, false);
  };
  signal(SIGTERM);
  if (gone(pid, std::chrono::seconds(10), clock)) return;
  signal(SIGKILL);
  if (gone(pid, std::chrono::seconds(5), clock)) return;
  throw std::runtime_error(fmt::format("процесс {} пережил и SIGTERM, и SIGKILL", pid));
}

std::optional<std::uint32_t> port_listener(std::string_view addr) {
  auto colon = addr.rfind(':');
  std::string_view port = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  // Only digits after the last colon count: "[::1]:80" gives 80, a bare "11434" is used whole, and
  // "localhost:http" or a trailing space runs nothing.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  common::child::Command lsof;
  lsof.program = "lsof";
  lsof.args = {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN"};
  lsof.out = common::child::Stdio::Pipe;
  lsof.err = common::child::Stdio::Pipe;
  try {
    // lsof's exit status is not checked, and invalid bytes in its output are replaced before
    // parsing.
    return parse_listener(common::unicode::lossy(common::child::run(lsof).out));
  } catch (const std::exception&) {
    return std::nullopt;  // lsof cannot be started
  }
}

}  // namespace dedivu_duze::process
