// A fake of the agent runtime's local gateway, for tests, on 127.0.0.1 with a
// port of the system's choosing. One port serves plain HTTP ("/health") and the
// WebSocket exchange:
//   - on connect it sends an unrelated event, a binary message and a ping, then
//     {"type":"event","event":"connect.challenge","payload":{"nonce":...}};
//   - a "connect" request is checked: the device id, public key, token kind and
//     token must be the expected ones, and the signature (Ed25519, checked with
//     libsodium) must verify over the proof text rebuilt from the request and the
//     nonce it sent. Before its answer it sends an answer to another request id.
//     A connect that fails the check is refused with "ok": false;
//   - "agent" requests before an accepted connect are refused; after it they go
//     to the test's handler, which scripts the answer frames.
// Every connection runs on a thread of its own; the handler runs on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class Gateway {
 public:
  // The identity a connect must present.
  struct Expect {
    std::string device_id;
    std::string public_key;  // raw 32 bytes
    std::string token;
    bool device_token = false;  // presented as "deviceToken" (else "token")
    std::vector<std::string> scopes;
  };

  struct Options {
    int health_status = 200;
    bool send_challenge = true;
    bool nonce_in_challenge = true;
    std::optional<std::string> refuse_connect;  // refuse every connect with this "error" → "message"
    bool refuse_without_message = false;        // refuse every connect with no message
    int redirects = 0;                          // upgrade requests answered 307 before one is accepted
  };

  // One WebSocket connection as the handler sees it.
  class Peer {
   public:
    virtual ~Peer() = default;
    virtual void send(const nlohmann::json& frame) = 0;
    virtual void send_text(std::string_view text) = 0;
    virtual void close() = 0;  // a close frame
    virtual void drop() = 0;   // the TCP connection closed without a close frame
  };

  struct Connect {
    nlohmann::json params;
    std::string proof;  // the text the fake expected to be signed
    bool verified = false;
  };

  using OnAgent = std::function<void(Peer&, const nlohmann::json& request)>;

  Gateway(Expect expect, OnAgent on_agent);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::uint16_t port() const;
  void configure(Options options);

  int connections() const;                    // WebSocket connections accepted
  std::vector<Connect> connects() const;      // connect requests, in order
  std::vector<std::string> requests() const;  // raw texts of every request frame, in order

  // Frames for handlers.
  static nlohmann::json accepted(std::string_view id);
  static nlohmann::json delta(std::string_view run_id, std::string_view text, std::string_view stream = "assistant");
  static nlohmann::json final_answer(std::string_view id, nlohmann::json payload);
  static nlohmann::json refusal(std::string_view id, std::optional<std::string_view> message);
  // A final payload whose answer text is `text`.
  static nlohmann::json payload(std::string_view text);

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

}  // namespace fakes
