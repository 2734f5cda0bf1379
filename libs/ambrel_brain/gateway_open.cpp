// Opening the gateway client's WebSocket connection: TCP, the upgrade and its
// redirects (gateway_wire.hpp).
#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "ambrel_brain/brain.hpp"
#include "ambrel_brain/gateway_socket.hpp"

namespace ambrel_brain::gateway::wire {

namespace http = beast::http;

namespace {

// Redirects Connection::open follows: the check fires when the counter already stands at 3, so
// three redirects succeed and a fourth fails with "too many redirects".
constexpr int kMaxRedirects = 3;
// Largest message a read accepts, 64 × 1024 × 1024 bytes, applied through read_message_max.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

}  // namespace

// Shuts down and closes the TCP socket under the WebSocket without a closing handshake. Errors are
// ignored, so it can run on a socket that is already closed.
void close_socket(WebSocket& ws) {
  beast::error_code ignored;
  auto& s = beast::get_lowest_layer(ws);
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

std::optional<Url> parse_ws_url(std::string_view url) {
  if (!url.starts_with("ws://")) return std::nullopt;
  url.remove_prefix(5);
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Url out{{}, "80", slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    out.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  if (authority.starts_with('[') && authority.ends_with(']')) authority = authority.substr(1, authority.size() - 2);
  if (authority.empty() || out.port.empty()) return std::nullopt;
  out.host = std::string(authority);
  return out;
}

std::string host_header(const Url& u) {
  // A colon in the host marks an IPv6 literal, which is put back in brackets: host "::1" with port
  // "80" gives "[::1]:80".
  bool v6 = u.host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", u.host, v6 ? "]" : "", u.port);
}

// Resolves the host, then connects, with both steps bounded by the same deadline. Each abort
// (cancelling the resolver or closing the socket) lets run_until drain the pending operation
// before timed_out is returned.
beast::error_code open_tcp(asio::io_context& ioc, tcp::socket& socket, const Url& u, Steady::time_point deadline) {
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec;
  bool done = false;
  resolver.async_resolve(u.host, u.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e, endpoints = std::move(r), done = true;
  });
  if (!run_until(ioc, done, deadline, [&] { resolver.cancel(); })) return asio::error::timed_out;
  if (ec) return ec;
  done = false;
  asio::async_connect(socket, endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e, done = true; });
  if (!run_until(ioc, done, deadline, [&] {
        beast::error_code ignored;
        socket.close(ignored);
      }))
    return asio::error::timed_out;
  return ec;
}

Connection::Connection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

Connection::~Connection() { close(); }

void Connection::close() { close_socket(socket_->ws); }

// Each pass builds a new Socket with its own io_context, opens TCP and attempts the upgrade. On
// success the socket is handed to a Connection. A declined upgrade with a 3xx status and a
// Location header restarts the loop at that URL; every other failure throws no_answer with the
// reason.
std::unique_ptr<Connection> Connection::open(std::string url, Steady::time_point deadline) {
  auto fail = [](std::string_view why) { return Error::no_answer(fmt::format("gateway не отвечает: {}", why)); };
  for (int redirects = 0;; ++redirects) {
    auto u = parse_ws_url(url);
    if (!u) throw fail(fmt::format("unsupported URL {}", url));
    auto s = std::make_unique<Socket>();
    auto& ws = s->ws;
    if (auto ec = open_tcp(s->ioc, ws.next_layer(), *u, deadline)) throw fail(ec.message());
    beast::error_code ignored;
    ws.next_layer().set_option(tcp::no_delay(true), ignored);  // small frames, each one awaited
    ws.read_message_max(kMaxMessage);
    ws.set_option(
        websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    websocket::response_type res;
    beast::error_code ec;
    bool done = false;
    ws.async_handshake(res, host_header(*u), u->target, [&](beast::error_code e) { ec = e, done = true; });
    if (!run_until(s->ioc, done, deadline, [&] { close_socket(ws); })) ec = asio::error::timed_out;
    if (!ec) return std::unique_ptr<Connection>(new Connection(std::move(s)));
    // The failed stream is closed before its Socket is destroyed at the end of the pass.
    close_socket(ws);
    auto status = res.result_int();
    if (ec == websocket::error::upgrade_declined && status >= 300 && status < 400 &&
        res.find(http::field::location) != res.end()) {
      if (redirects == kMaxRedirects) throw fail("too many redirects");
      std::string location(res[http::field::location]);
      url = location.starts_with('/') ? fmt::format("ws://{}{}", host_header(*u), location) : location;
      continue;
    }
    // A declined upgrade that carries a status adds the HTTP status and reason to the message.
    if (ec == websocket::error::upgrade_declined && status != 0)
      throw fail(fmt::format("{} (HTTP {} {})", ec.message(), status, std::string(res.reason())));
    throw fail(ec.message());
  }
}

}  // namespace ambrel_brain::gateway::wire
