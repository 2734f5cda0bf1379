#include "dedivu_duze/components/process.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "dedivu_duze/config.hpp"
#include "dedivu_duze/secrets.hpp"
#include "platform/env.hpp"

namespace dedivu_duze::process {

namespace {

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

std::optional<std::uint32_t> parse_pid(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

common::child::Command build(const manifest::Command& cmd, const manifest::Variables& vars) {
  common::child::Command child;
  child.program = expand(cmd.cmd, vars);
  child.args.reserve(cmd.args.size());
  for (const auto& a : cmd.args) child.args.push_back(expand(a, vars));

  // The state folder's "bin" comes first, so a program installed there wins.
  std::filesystem::path bin = config::state_dir() / "bin";
  std::error_code ec;
  if (std::filesystem::is_directory(bin, ec) && !cmd.env.contains("PATH")) {
    std::string path = bin.string();
    if (auto own = platform::env("PATH"); own && common::files::valid_utf8(*own)) path += ":" + *own;
    child.env["PATH"] = std::move(path);
  }
  for (const auto& [name, value] : cmd.env) child.env[name] = expand(value, vars);
  for (const auto& name : cmd.secrets)
    if (auto value = secrets::get(name)) child.env[name] = std::move(*value);
  if (cmd.cwd) child.cwd = expand(*cmd.cwd, vars);
  child.own_group = true;
  return child;
}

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

}  // namespace dedivu_duze::process
