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

namespace dedivu_duze::health {

namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

Connect connect(std::string_view addr, std::chrono::milliseconds limit) {
  auto colon = addr.rfind(':');
  std::string host(colon == std::string_view::npos ? addr : addr.substr(0, colon));
  std::string port(colon == std::string_view::npos ? std::string_view() : addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto c = common::tcp::connect(host, port, Steady::now() + limit);
  switch (c.outcome) {
    case common::tcp::Connected::Outcome::Connected: return {Connect::Outcome::Connected, {}};
    case common::tcp::Connected::Outcome::TimedOut: return {Connect::Outcome::TimedOut, {}};
    case common::tcp::Connected::Outcome::Failed: break;
  }
  return {Connect::Outcome::Failed, c.error};
}

std::optional<std::string> tcp(const std::string& addr, std::chrono::seconds limit) {
  auto c = connect(addr, limit);
  switch (c.outcome) {
    case Connect::Outcome::Connected:
      return std::nullopt;
    case Connect::Outcome::TimedOut:
      return fmt::format("порт {} не ответил за {} с", addr, limit.count());
    case Connect::Outcome::Failed:
      break;
  }
  return fmt::format("порт {} не отвечает: {}", addr, c.error);
}

std::optional<std::string> http(const std::string& url, std::chrono::seconds limit) {
  auto p = net::probe(url, limit);
  switch (p.outcome) {
    case net::Probe::Outcome::Answered: {
      if (p.status < 400) return std::nullopt;
      auto phrase = reason_phrase(p.status);
      return phrase.empty() ? fmt::format("{} ответил {}", url, p.status)
                            : fmt::format("{} ответил {} {}", url, p.status, phrase);
    }
    case net::Probe::Outcome::TimedOut:
      return fmt::format("{} не ответил за {} с", url, limit.count());
    case net::Probe::Outcome::Refused:
      return fmt::format("{} не принимает соединения", url);
    case net::Probe::Outcome::Failed:
      break;
  }
  return fmt::format("{}: {}", url, p.error);
}

std::optional<std::string> run(const manifest::Command& cmd, const manifest::Variables& vars,
                               const process::Launch& launch, std::chrono::seconds limit) {
  common::child::Command child = process::build(cmd, vars, launch);
  child.in = common::child::Stdio::Null;
  child.out = common::child::Stdio::Pipe;
  child.err = common::child::Stdio::Pipe;
  common::child::Output out;
  try {
    out = common::child::run(child, {.limit = limit});
  } catch (const std::system_error& e) {
    return fmt::format("{} не запустить: {}", cmd.cmd, e.code().message());
  } catch (const std::exception& e) {
    return fmt::format("{} не запустить: {}", cmd.cmd, e.what());
  }
  if (out.timed_out) return fmt::format("{} не ответил за {} с", cmd.cmd, limit.count());
  if (out.exit.success()) return std::nullopt;
  std::string line = last_line(out.err);
  if (line.empty()) return fmt::format("{} вернул {}", cmd.cmd, out.exit.describe());
  return fmt::format("{} вернул {}: {}", cmd.cmd, out.exit.describe(), line);
}

std::optional<std::string> check(const manifest::Health& health, const manifest::Variables& vars,
                                 const process::Launch& launch, std::chrono::seconds limit) {
  return std::visit(
      [&](const auto& probe) -> std::optional<std::string> {
        using T = std::decay_t<decltype(probe)>;
        if constexpr (std::is_same_v<T, manifest::HttpCheck>) return http(process::expand(probe.url, vars), limit);
        else if constexpr (std::is_same_v<T, manifest::TcpCheck>) return tcp(process::expand(probe.addr, vars), limit);
        else if constexpr (std::is_same_v<T, manifest::Command>) return run(probe, vars, launch, limit);
        else return std::nullopt;  // a running process is healthy
      },
      health.check);
}

std::string last_line(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (auto nl = output.rfind('\n'); nl != std::string_view::npos) output.remove_prefix(nl + 1);
  return std::string(common::unicode::trim(common::unicode::lossy(output)));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace dedivu_duze::health
