// The gateway client's wire side: WebSocket and HTTP over Boost.Beast. Every
// operation is asynchronous on the client's own io_context, which the calling
// thread runs until the operation completes or its deadline passes; a deadline
// closes the socket, so the pending operation ends and the connection is dropped.
#include "ambrel_brain/gateway.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/agent.hpp"
#include "ambrel_brain/answer.hpp"
#include "ambrel_brain/openvrisk.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/json.hpp"

namespace ambrel_brain::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
// Without permessage-deflate: the runtime is never offered it (the stream
// offers it only when told to), so its code is left out of the build.
using Socket = websocket::stream<tcp::socket, false>;

namespace {

constexpr int kMaxRedirects = 3;
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
constexpr std::string_view kConnectId = "ambrel-connect";

std::uint64_t epoch_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

// Runs `ioc` until `done` is set or `deadline` passes. On the deadline `abort`
// is called (it closes the socket or cancels the resolver) and the aborted
// operation is drained; returns false.
template <class Abort>
bool run_until(asio::io_context& ioc, const bool& done, Steady::time_point deadline, Abort&& abort) {
  ioc.restart();
  while (!done) {
    if (ioc.run_one_until(deadline) == 0 && !done && Steady::now() >= deadline) {
      abort();
      ioc.restart();
      ioc.run();
      return false;
    }
  }
  return true;
}

void close_socket(Socket& ws) {
  beast::error_code ignored;
  auto& s = beast::get_lowest_layer(ws);
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// A read or write that did not finish in time.
struct TimedOut {};

// The next text frame, parsed. Pings, pongs and binary frames are skipped (Beast
// answers pings itself). Throws Error for a close, a read failure or bad JSON,
// TimedOut at the deadline.
json read_json(asio::io_context& ioc, Socket& ws, Steady::time_point deadline) {
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
    if (!run_until(ioc, done, deadline, [&] { close_socket(ws); })) throw TimedOut{};
    if (ec == websocket::error::closed) throw Error::no_answer("gateway закрыл соединение");
    if (ec) throw Error::no_answer(fmt::format("соединение с gateway оборвалось: {}", ec.message()));
    if (!ws.got_text()) continue;
    try {
      return answer::parse(beast::buffers_to_string(buffer.data()));
    } catch (const std::exception& e) {
      throw Error::refused(fmt::format("непонятный кадр: {}", e.what()));
    }
  }
}

// One request frame: {"id","method","params","type":"req"}, compact.
void send_json(asio::io_context& ioc, Socket& ws, std::string_view method, std::string_view id, json params,
               Steady::time_point deadline) {
  std::string text = json{{"type", "req"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
  beast::error_code ec;
  bool done = false;
  ws.text(true);
  ws.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!run_until(ioc, done, deadline, [&] { close_socket(ws); })) ec = asio::error::timed_out;
  if (ec) throw Error::no_answer(fmt::format("не отправить запрос: {}", ec.message()));
}

bool text_is(const json* v, std::string_view s) { return v && v->is_string() && v->get_ref<const std::string&>() == s; }

struct Url {
  std::string host;
  std::string port;
  std::string target;
};

// "ws://host[:port][/path]"; other schemes are not followed.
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
  bool v6 = u.host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", u.host, v6 ? "]" : "", u.port);
}

// TCP connection to `u` within the deadline; returns the error (timed_out at the deadline).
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

// A WebSocket connection to `url`, following at most three redirects. Throws
// Error::no_answer("gateway не отвечает: ...") with the connector's message.
std::unique_ptr<Socket> open_socket(asio::io_context& ioc, std::string url, Steady::time_point deadline) {
  auto fail = [](std::string_view why) { return Error::no_answer(fmt::format("gateway не отвечает: {}", why)); };
  for (int redirects = 0;; ++redirects) {
    auto u = parse_ws_url(url);
    if (!u) throw fail(fmt::format("unsupported URL {}", url));
    auto ws = std::make_unique<Socket>(ioc);
    if (auto ec = open_tcp(ioc, ws->next_layer(), *u, deadline)) throw fail(ec.message());
    beast::error_code ignored;
    ws->next_layer().set_option(tcp::no_delay(true), ignored);  // small frames, each one awaited
    ws->read_message_max(kMaxMessage);
    ws->set_option(
        websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    websocket::response_type res;
    beast::error_code ec;
    bool done = false;
    ws->async_handshake(res, host_header(*u), u->target, [&](beast::error_code e) { ec = e, done = true; });
    if (!run_until(ioc, done, deadline, [&] { close_socket(*ws); })) ec = asio::error::timed_out;
    if (!ec) return ws;
    close_socket(*ws);
    auto status = res.result_int();
    if (ec == websocket::error::upgrade_declined && status >= 300 && status < 400 &&
        res.find(http::field::location) != res.end()) {
      if (redirects == kMaxRedirects) throw fail("too many redirects");
      std::string location(res[http::field::location]);
      url = location.starts_with('/') ? fmt::format("ws://{}{}", host_header(*u), location) : location;
      continue;
    }
    if (ec == websocket::error::upgrade_declined && status != 0)
      throw fail(fmt::format("{} (HTTP {} {})", ec.message(), status, std::string(res.reason())));
    throw fail(ec.message());
  }
}

}  // namespace

struct GatewayBrain::Io {
  asio::io_context ioc{1};
  std::unique_ptr<Socket> ws;  // the cached, accepted connection
};

GatewayBrain::GatewayBrain(std::uint16_t port, Identity identity) : GatewayBrain(port, std::move(identity), Limits{}) {}

GatewayBrain::GatewayBrain(std::uint16_t port, Identity identity, Limits limits)
    : port_(port),
      url_(fmt::format("ws://{}:{}", runtime::kGatewayHost, port)),
      identity_(std::move(identity)),
      limits_(limits),
      io_(std::make_unique<Io>()) {}

GatewayBrain::~GatewayBrain() { forget(); }

void GatewayBrain::forget() {
  if (io_->ws) close_socket(*io_->ws);
  io_->ws.reset();
}

void GatewayBrain::connect() {
  auto& ioc = io_->ioc;
  auto deadline = Steady::now() + limits_.connect;
  auto ws = open_socket(ioc, url_, deadline);
  auto timed_out = [&] {
    close_socket(*ws);
    auto secs = std::chrono::ceil<std::chrono::seconds>(limits_.connect).count();
    return Error::no_answer(fmt::format("gateway не отвечает: подключение не завершилось за {} с", secs));
  };
  try {
    std::string nonce;
    for (;;) {
      json frame = read_json(ioc, *ws, deadline);
      if (!text_is(common::json::find(frame, {"event"}), "connect.challenge")) continue;
      const json* n = common::json::find(frame, {"payload", "nonce"});
      if (!n || !n->is_string()) throw Error::refused("в вызове gateway нет nonce");
      nonce = n->get<std::string>();
      break;
    }

    std::uint64_t signed_at = epoch_ms();
    std::string signature = base64url(identity_.key.sign(connect_proof(identity_, signed_at, nonce)));
    json auth = identity_.device_token ? json{{"deviceToken", identity_.token}} : json{{"token", identity_.token}};
    json params{
        {"minProtocol", 4},
        {"maxProtocol", 4},
        {"client", {{"id", "cli"}, {"version", "0.0.1"}, {"platform", "darwin"}, {"mode", "cli"}}},
        {"caps", json::array()},
        {"role", "operator"},
        {"scopes", identity_.scopes},
        {"auth", std::move(auth)},
        {"device",
         {{"id", identity_.device_id},
          {"publicKey", identity_.public_key},
          {"signature", signature},
          {"signedAt", signed_at},
          {"nonce", nonce}}},
    };
    send_json(ioc, *ws, "connect", kConnectId, std::move(params), deadline);

    for (;;) {
      json frame = read_json(ioc, *ws, deadline);
      if (!text_is(common::json::find(frame, {"id"}), kConnectId)) continue;
      const json* ok = common::json::find(frame, {"ok"});
      if (ok && ok->is_boolean() && ok->get<bool>()) break;
      const json* why = common::json::find(frame, {"error", "message"});
      throw Error::refused(fmt::format("gateway не принял подключение: {}",
                                       why && why->is_string() ? why->get<std::string>() : "причина не указана"));
    }
  } catch (const TimedOut&) {
    throw timed_out();
  } catch (...) {
    close_socket(*ws);
    throw;
  }
  io_->ws = std::move(ws);
}

Reply GatewayBrain::send(const session::SessionKey& key, std::string_view message, const models::Model& model) {
  return stream(key, message, model, [](std::string_view) {});
}

Reply GatewayBrain::stream(const session::SessionKey& key, std::string_view message, const models::Model& model,
                           const OnDelta& on_delta) {
  auto start = Steady::now();
  std::string id = openvrisk::request_id();
  json params = openvrisk::agent_params(key, message, model, id);

  std::lock_guard lock(mutex_);
  if (!io_->ws) connect();
  auto& ioc = io_->ioc;
  auto& ws = *io_->ws;

  try {
    send_json(ioc, ws, "agent", id, std::move(params), Steady::now() + limits_.connect);
  } catch (...) {
    forget();
    throw;
  }

  auto deadline = Steady::now() + limits_.answer;
  auto timeout = [&] {
    forget();
    return Error::timeout(std::chrono::ceil<std::chrono::seconds>(limits_.answer).count());
  };
  std::string final_text;
  for (;;) {
    if (Steady::now() >= deadline) throw timeout();
    json frame;
    try {
      frame = read_json(ioc, ws, deadline);
    } catch (const TimedOut&) {
      throw timeout();
    } catch (...) {
      forget();
      throw;
    }
    if (text_is(common::json::find(frame, {"event"}), "agent") &&
        text_is(common::json::find(frame, {"payload", "stream"}), "assistant")) {
      const json* delta = common::json::find(frame, {"payload", "data", "delta"});
      if (text_is(common::json::find(frame, {"payload", "runId"}), id) && delta && delta->is_string() &&
          !delta->get_ref<const std::string&>().empty() && on_delta)
        on_delta(delta->get_ref<const std::string&>());
      continue;
    }
    if (text_is(common::json::find(frame, {"type"}), "res") && text_is(common::json::find(frame, {"id"}), id)) {
      if (answer::says_not_ok(frame)) {
        forget();
        throw Error::refused(answer::refusal(frame));
      }
      const json* payload = common::json::find(frame, {"payload"});
      if (payload && text_is(common::json::find(*payload, {"status"}), "accepted")) continue;
      final_text = payload ? payload->dump() : "null";
      break;
    }
  }

  Reply reply;
  reply.text = openvrisk::extract_reply(final_text);
  reply.model = agent::model_from_response(final_text);
  reply.usage = agent::usage_from_response(final_text);
  reply.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
  return reply;
}

bool GatewayBrain::is_ready() {
  asio::io_context ioc{1};
  auto deadline = Steady::now() + limits_.health;
  Url u{std::string(runtime::kGatewayHost), std::to_string(port_), std::string(runtime::kHealthPath)};
  tcp::socket socket(ioc);
  if (open_tcp(ioc, socket, u, deadline)) return false;
  auto abort = [&] {
    beast::error_code ignored;
    socket.close(ignored);
  };

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, host_header(u));
  beast::error_code ec;
  bool done = false;
  http::async_write(socket, req, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!run_until(ioc, done, deadline, abort) || ec) return false;

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  done = false;
  http::async_read_header(socket, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!run_until(ioc, done, deadline, abort) || ec) return false;
  abort();
  auto status = parser.get().result_int();
  return status >= 200 && status <= 299;
}

}  // namespace ambrel_brain::gateway
