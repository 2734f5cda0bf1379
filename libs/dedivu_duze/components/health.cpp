/*
 * Runs one health probe and turns its outcome into a Russian text for people, or nothing when the
 * service is healthy. check picks the probe by the alternative the manifest entry holds, after
 * filling placeholders from vars. tcp goes through connect, which splits the address and gives
 * common::tcp a deadline. http relies on net::probe. run launches the command built by
 * process::build and reports the last line of its standard error.
 */
#include "dedivu_duze/components/health.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>

#include "common/child.hpp"
#include "common/tcp.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/components/process.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/reason_phrase.hpp"

namespace dedivu_duze::health {

namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

// The port is what follows the last colon, so an IPv6 host must be bracketed: "[::1]:80" splits
// into "[::1]" and "80", then the brackets are stripped. Without any colon the whole text is the
// host and the port is empty, which fails with an error text.
Connect connect(std::string_view addr, std::chrono::milliseconds limit) {
  auto colon = addr.rfind(':');
  std::string host(colon == std::string_view::npos ? addr : addr.substr(0, colon));
  std::string port(colon == std::string_view::npos ? std::string_view() : addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // The limit becomes one absolute deadline, so resolving and connecting share a single budget.
  auto c = common::tcp::connect(host, port, Steady::now() + limit);
  switch (c.outcome) {
    case common::tcp::Connected::Outcome::Connected: return {Connect::Outcome::Connected, {}};
    case common::tcp::Connected::Outcome::TimedOut: return {Connect::Outcome::TimedOut, {}};
    case common::tcp::Connected::Outcome::Failed: break;
  }
  return {Connect::Outcome::Failed, c.error};
}

common::ErrorText tcp(const std::string& addr, std::chrono::seconds limit) {
  auto c = connect(addr, limit);
  switch (c.outcome) {
    case Connect::Outcome::Connected: return std::nullopt;
    case Connect::Outcome::TimedOut: return fmt::format("порт {} не ответил за {} с", addr, limit.count());
    case Connect::Outcome::Failed: break;
  }
  return fmt::format("порт {} не отвечает: {}", addr, c.error);
}

common::ErrorText http(const std::string& url, std::chrono::seconds limit) {
  auto p = net::probe(url, limit);
  switch (p.outcome) {
    case net::Probe::Outcome::Answered: {
      // Any status below 400 passes, so a redirect counts as healthy and is not followed. A status
      // with no known phrase, such as 599, is shown by number alone.
      if (p.status < 400) return std::nullopt;
      auto phrase = net::reason_phrase(p.status);
      return phrase.empty() ? fmt::format("{} ответил {}", url, p.status)
                            : fmt::format("{} ответил {} {}", url, p.status, phrase);
    }
    case net::Probe::Outcome::TimedOut: return fmt::format("{} не ответил за {} с", url, limit.count());
    case net::Probe::Outcome::Refused: return fmt::format("{} не принимает соединения", url);
    case net::Probe::Outcome::Failed: break;
  }
  return fmt::format("{}: {}", url, p.error);
}

common::ErrorText run(const manifest::Command& cmd, const manifest::Variables& vars, const process::Launch& launch,
                      std::chrono::seconds limit) {
  common::child::Command child = process::build(cmd, vars, launch);
  // Standard input is null, so a probe cannot sit waiting for input. Both outputs are piped; only
  // standard error is reported.
  child.in = common::child::Stdio::Null;
  child.out = common::child::Stdio::Pipe;
  child.err = common::child::Stdio::Pipe;
  common::child::Output out;
  // A launch failure arrives as an exception. A system_error shows the system message, for example
  // "No such file or directory" for a missing program.
  try {
    out = common::child::run(child, {.limit = limit});
  } catch (const std::system_error& e) {
    return fmt::format("{} не запустить: {}", cmd.cmd, e.code().message());
  } catch (const std::exception& e) {
    return fmt::format("{} не запустить: {}", cmd.cmd, e.what());
  }
  if (out.timed_out) return fmt::format("{} не ответил за {} с", cmd.cmd, limit.count());
  if (out.exit.success()) return std::nullopt;
  // Only the last line of standard error is shown. When that line is blank, the exit description
  // stands alone.
  std::string line = last_line(out.err);
  if (line.empty()) return fmt::format("{} вернул {}", cmd.cmd, out.exit.describe());
  return fmt::format("{} вернул {}: {}", cmd.cmd, out.exit.describe(), line);
}

common::ErrorText check(const manifest::Health& health, const manifest::Variables& vars, const process::Launch& launch,
                        std::chrono::seconds limit) {
  return std::visit(
      [&](const auto& probe) -> common::ErrorText {
        using T = std::decay_t<decltype(probe)>;
        if constexpr (std::is_same_v<T, manifest::HttpCheck>) return http(process::expand(probe.url, vars), limit);
        else if constexpr (std::is_same_v<T, manifest::TcpCheck>) return tcp(process::expand(probe.addr, vars), limit);
        else if constexpr (std::is_same_v<T, manifest::Command>) return run(probe, vars, launch, limit);
        else return std::nullopt;  // a running process is healthy
      },
      health.check);
}

// For "a\n  b  \r\n", the final newline is dropped, the text after the previous newline is "  b
// \r", and trimming leaves "b". Only one trailing newline goes, so "a\n\n" gives an empty line.
std::string last_line(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (auto nl = output.rfind('\n'); nl != std::string_view::npos) output.remove_prefix(nl + 1);
  return std::string(common::unicode::trim(common::unicode::lossy(output)));
}

}  // namespace dedivu_duze::health
