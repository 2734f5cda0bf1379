#include "fakes/gateway.hpp"

#include <set>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

struct Gateway::State {
  Expect expect;
  OnAgent on_agent;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};

  mutable std::mutex m;
  Options options;
  int redirected = 0;
  int connections = 0;
  std::vector<Connect> connects;
  std::vector<std::string> requests;
  std::set<int> open_fds;  // connection sockets, shut down when the fake stops
  std::vector<std::thread> threads;

  Options snapshot() const {
    std::lock_guard l(m);
    return options;
  }
};

namespace {

std::string from_base64url(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return {};
  out.resize(len);
  return out;
}

std::string random_nonce() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

std::string str(const json& v, const json::json_pointer& p) {
  return v.contains(p) && v[p].is_string() ? v[p].get<std::string>() : std::string();
}

class WsPeer final : public Gateway::Peer {
 public:
  explicit WsPeer(websocket::stream<tcp::socket>& ws) : ws_(ws) {}
  void send(const json& frame) override { send_text(frame.dump()); }
  void send_text(std::string_view text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  void close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void drop() override {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  websocket::stream<tcp::socket>& ws_;
};

// Checks a connect request against the expected identity and the nonce sent.
Gateway::Connect check_connect(const Gateway::Expect& e, const json& params, const std::string& nonce) {
  Gateway::Connect c{params, {}, false};
  const json& dev = params.value("device", json::object());
  std::string token = str(params, json::json_pointer(e.device_token ? "/auth/deviceToken" : "/auth/token"));
  std::string scopes;
  for (const auto& s : e.scopes) scopes += (scopes.empty() ? "" : ",") + s;
  if (!dev.contains("signedAt") || !dev["signedAt"].is_number_unsigned()) return c;
  c.proof = "v3|" + e.device_id + "|cli|cli|operator|" + scopes + "|" +
            std::to_string(dev["signedAt"].get<std::uint64_t>()) + "|" + e.token + "|" + nonce + "|darwin|";
  std::string sig = from_base64url(str(dev, json::json_pointer("/signature")));
  std::string pub = from_base64url(str(dev, json::json_pointer("/publicKey")));
  c.verified = str(dev, json::json_pointer("/id")) == e.device_id && pub == e.public_key && token == e.token &&
               str(dev, json::json_pointer("/nonce")) == nonce && params.value("scopes", json()) == json(e.scopes) &&
               sig.size() == crypto_sign_BYTES && pub.size() == crypto_sign_PUBLICKEYBYTES &&
               crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                           reinterpret_cast<const unsigned char*>(c.proof.data()), c.proof.size(),
                                           reinterpret_cast<const unsigned char*>(pub.data())) == 0;
  return c;
}

void serve_ws(Gateway::State& st, websocket::stream<tcp::socket>& ws, const Gateway::Options& opt) {
  WsPeer peer(ws);
  peer.send({{"type", "event"}, {"event", "tick"}, {"payload", {{"ts", 1}}}});
  ws.binary(true);
  beast::error_code ec;
  ws.write(asio::buffer(std::string("\x01\x02")), ec);
  ws.ping({}, ec);
  std::string nonce = random_nonce();
  if (opt.send_challenge) {
    json payload = opt.nonce_in_challenge ? json{{"nonce", nonce}, {"ts", 1}} : json{{"ts", 1}};
    peer.send({{"type", "event"}, {"event", "connect.challenge"}, {"payload", payload}});
  }

  bool accepted = false;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return;
    std::string text = beast::buffers_to_string(buf.data());
    json req = json::parse(text, nullptr, false);
    {
      std::lock_guard l(st.m);
      st.requests.push_back(text);
    }
    if (!req.is_object()) continue;
    std::string method = req.value("method", "");
    json id = req.value("id", json());
    if (method == "connect") {
      auto c = check_connect(st.expect, req.value("params", json::object()), nonce);
      {
        std::lock_guard l(st.m);
        st.connects.push_back(c);
      }
      peer.send({{"type", "res"}, {"id", "someone-else"}, {"ok", true}});
      if (opt.refuse_connect || opt.refuse_without_message || !c.verified) {
        json err = json::object();
        if (opt.refuse_connect) err["message"] = *opt.refuse_connect;
        if (!opt.refuse_connect && !opt.refuse_without_message) err["message"] = "device signature invalid";
        peer.send({{"type", "res"}, {"id", id}, {"ok", false}, {"error", err}});
        continue;
      }
      accepted = true;
      peer.send({{"type", "res"}, {"id", id}, {"ok", true}, {"payload", {{"type", "hello-ok"}, {"protocol", 4}}}});
    } else if (method == "agent") {
      if (!accepted) {
        peer.send(Gateway::refusal(id.is_string() ? id.get<std::string>() : "", "not connected"));
        continue;
      }
      if (st.on_agent) st.on_agent(peer, req);
    }
  }
}

void serve(Gateway::State& st, tcp::socket s) {
  // The socket leaves the set before it is closed, so the fake's stop never
  // shuts down a descriptor number that was already reused.
  int fd = s.native_handle();
  auto unregister = [&] {
    std::lock_guard l(st.m);
    st.open_fds.erase(fd);
  };
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  beast::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  http::read(s, buf, req, ec);
  if (!ec) {
    auto opt = st.snapshot();
    if (websocket::is_upgrade(req)) {
      bool redirect = false;
      int hop = 0;
      {
        std::lock_guard l(st.m);
        if (st.redirected < opt.redirects) redirect = true, hop = ++st.redirected;
      }
      if (redirect) {
        http::response<http::empty_body> res{http::status::temporary_redirect, req.version()};
        res.set(http::field::location, "/hop" + std::to_string(hop));
        http::write(s, res, ec);
      } else {
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept(req, ec);
        if (!ec) {
          {
            std::lock_guard l(st.m);
            ++st.connections;
          }
          serve_ws(st, ws, opt);
        }
        unregister();
        beast::error_code ignored;
        ws.next_layer().close(ignored);
      }
    } else {
      http::response<http::string_body> res{
          req.target() == "/health" ? static_cast<http::status>(opt.health_status) : http::status::not_found,
          req.version()};
      if (res.result_int() >= 200 && res.result() != http::status::no_content &&
          res.result() != http::status::not_modified)
        res.body() = "{\"ok\":true}";
      res.prepare_payload();
      http::write(s, res, ec);
    }
  }
  unregister();
  beast::error_code ignored;
  if (s.is_open()) s.close(ignored);
}

}  // namespace

Gateway::Gateway(Expect expect, OnAgent on_agent) : state_(std::make_shared<State>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  state_->expect = std::move(expect);
  state_->on_agent = std::move(on_agent);
  auto& a = state_->acceptor;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  a.open(at.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(at);
  a.listen();
  acceptor_ = std::thread([st = state_] {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(st->ioc);
      st->acceptor.accept(s, ec);
      if (st->stopping) return;
      if (ec) continue;
      std::lock_guard l(st->m);
      st->open_fds.insert(s.native_handle());
      st->threads.emplace_back(
          [st, sock = std::make_shared<tcp::socket>(std::move(s))]() mutable { serve(*st, std::move(*sock)); });
    }
  });
}

Gateway::~Gateway() {
  state_->stopping = true;
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(state_->m);
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t Gateway::port() const { return state_->acceptor.local_endpoint().port(); }

void Gateway::configure(Options options) {
  std::lock_guard l(state_->m);
  state_->options = std::move(options);
  state_->redirected = 0;
}

int Gateway::connections() const {
  std::lock_guard l(state_->m);
  return state_->connections;
}

std::vector<Gateway::Connect> Gateway::connects() const {
  std::lock_guard l(state_->m);
  return state_->connects;
}

std::vector<std::string> Gateway::requests() const {
  std::lock_guard l(state_->m);
  return state_->requests;
}

json Gateway::accepted(std::string_view id) {
  return {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", {{"status", "accepted"}, {"runId", id}}}};
}

json Gateway::delta(std::string_view run_id, std::string_view text, std::string_view stream) {
  return {{"type", "event"},
          {"event", "agent"},
          {"payload", {{"runId", run_id}, {"stream", stream}, {"data", {{"delta", text}}}}}};
}

json Gateway::final_answer(std::string_view id, json payload) {
  return {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", std::move(payload)}};
}

json Gateway::refusal(std::string_view id, std::optional<std::string_view> message) {
  json err = json::object();
  if (message) err["message"] = *message;
  return {{"type", "res"}, {"id", id}, {"ok", false}, {"error", err}};
}

json Gateway::payload(std::string_view text) {
  return {
      {"runId", "r"}, {"status", "ok"}, {"result", {{"payloads", {{{"text", text}}}}, {"meta", {{"durationMs", 5}}}}}};
}

}  // namespace fakes
