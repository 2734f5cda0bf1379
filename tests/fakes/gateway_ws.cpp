/*
 * Runs the WebSocket half of a connection. serve_ws sends an unrelated event, a binary message, a
 * ping and the challenge, then reads frames until the stream fails. It records each raw text,
 * checks connect requests with check_connect and passes agent requests to the handler once a
 * connect has been accepted. WsPeer is the handler's view of the stream. A fresh random nonce is
 * made for each connection.
 */
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include "fakes/gateway_state.hpp"

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

std::string from_base64url(std::string_view text) {
  // Decoding only shrinks the data, so a buffer as long as the input is enough. Malformed input
  // yields an empty string, which later fails the size checks.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return {};
  out.resize(len);
  return out;
}

std::string random_nonce() {
  // 16 random bytes become 32 hex characters, and the 33rd byte holds the terminator.
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

std::string str(const json& v, const json::json_pointer& p) {
  // A missing path or a value that is not a string both give an empty string.
  return v.contains(p) && v[p].is_string() ? v[p].get<std::string>() : std::string();
}

class WsPeer final : public Gateway::Peer {
 public:
  explicit WsPeer(WsStream& ws) : ws_(ws) {}
  void send(const json& frame) override { send_text(frame.dump()); }
  void send_text(std::string_view text) override {
    beast::error_code ec;
    // The text flag is set on every send, because serve_ws leaves the stream in binary mode after
    // its opening message.
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  void close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void drop() override {
    beast::error_code ec;
    // This ends the TCP connection with no close handshake, unlike close().
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  WsStream& ws_;
};

// Checks a connect request against the expected identity and the nonce sent.
Gateway::Connect check_connect(const Gateway::Expect& e, const json& params, const std::string& nonce) {
  // The result starts unverified with an empty proof, and is returned that way when signedAt is
  // missing or not an unsigned number.
  Gateway::Connect c{params, {}, false};
  const json& dev = params.value("device", json::object());
  std::string token = str(params, json::json_pointer(e.device_token ? "/auth/deviceToken" : "/auth/token"));
  std::string scopes;
  // The expected scopes are joined with commas, so {"a","b"} gives "a,b".
  for (const auto& s : e.scopes) scopes += (scopes.empty() ? "" : ",") + s;
  if (!dev.contains("signedAt") || !dev["signedAt"].is_number_unsigned()) return c;
  // The proof is built from the expected device id and token, not from the ones presented, which
  // are compared separately. For example, id "d1", scopes "a", signedAt 7, token "t" and nonce "n"
  // give "v3|d1|cli|cli|operator|a|7|t|n|darwin|".
  c.proof = "v3|" + e.device_id + "|cli|cli|operator|" + scopes + "|" +
            std::to_string(dev["signedAt"].get<std::uint64_t>()) + "|" + e.token + "|" + nonce + "|darwin|";
  std::string sig = from_base64url(str(dev, json::json_pointer("/signature")));
  std::string pub = from_base64url(str(dev, json::json_pointer("/publicKey")));
  // The byte lengths are checked before crypto_sign_verify_detached, which reads fixed-size
  // signature and key buffers.
  c.verified = str(dev, json::json_pointer("/id")) == e.device_id && pub == e.public_key && token == e.token &&
               str(dev, json::json_pointer("/nonce")) == nonce && params.value("scopes", json()) == json(e.scopes) &&
               sig.size() == crypto_sign_BYTES && pub.size() == crypto_sign_PUBLICKEYBYTES &&
               crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                           reinterpret_cast<const unsigned char*>(c.proof.data()), c.proof.size(),
                                           reinterpret_cast<const unsigned char*>(pub.data())) == 0;
  return c;
}

}  // namespace

void serve_ws(Gateway::State& st, WsStream& ws, const Gateway::Options& opt) {
  WsPeer peer(ws);
  peer.send({{"type", "event"}, {"event", "tick"}, {"payload", {{"ts", 1}}}});
  ws.binary(true);
  beast::error_code ec;
  ws.write(asio::buffer(std::string("\x01\x02")), ec);
  ws.ping({}, ec);
  // A nonce is made even when no challenge is sent or the challenge omits it. A connect is then
  // refused unless it carries a nonce its client never saw.
  std::string nonce = random_nonce();
  if (opt.send_challenge) {
    json payload = opt.nonce_in_challenge ? json{{"nonce", nonce}, {"ts", 1}} : json{{"ts", 1}};
    peer.send({{"type", "event"}, {"event", "connect.challenge"}, {"payload", payload}});
  }

  bool accepted = false;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    // Any read error, a close frame included, ends the exchange. serve_connection then closes the
    // socket.
    if (ec) return;
    std::string text = beast::buffers_to_string(buf.data());
    // Parsing does not throw. Invalid JSON is recorded, then skipped because the discarded value
    // is not an object.
    json req = json::parse(text, nullptr, false);
    {
      std::lock_guard l(st.m);
      st.requests.push_back(text);
    }
    if (!req.is_object()) continue;
    std::string method = req.value("method", "");
    // The id is kept as raw JSON so it is echoed back with its own type. In the agent refusal, an
    // id that is not a string becomes "".
    json id = req.value("id", json());
    if (method == "connect") {
      auto c = check_connect(st.expect, req.value("params", json::object()), nonce);
      {
        std::lock_guard l(st.m);
        st.connects.push_back(c);
      }
      // This answer to a foreign id comes before the real one, so a client must match answers by
      // id.
      peer.send({{"type", "res"}, {"id", "someone-else"}, {"ok", true}});
      // The message is chosen in this order: refuse_connect's text, then no message under
      // refuse_without_message, otherwise "device signature invalid". A refusal does not clear
      // `accepted`, so an earlier accepted connect still admits agent requests.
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
      // The handler runs on this thread, and the next frame is read only after it returns. Methods
      // other than connect and agent get no answer.
      if (st.on_agent) st.on_agent(peer, req);
    }
  }
}

}  // namespace fakes
