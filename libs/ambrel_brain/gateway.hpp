// The client of the agent runtime's local gateway.
//
// `GatewayBrain` keeps one WebSocket connection to ws://127.0.0.1:{port} for all
// questions. The first call connects: the gateway sends a challenge nonce, the
// client answers with a "connect" request signed by the runtime's own device key
// (`Identity`, read from the runtime's profile folder), and the accepted
// connection is cached. Each question is one "agent" request; the answer's pieces
// arrive as "agent" events for the request's run id and are handed to `on_delta`,
// the final "res" frame carries the answer. A connection that broke, was refused
// mid-question or timed out is dropped; the next call connects anew.
//
// Thread safety: one question at a time per client (a mutex held for the whole
// call, connect included); `is_ready` takes no lock. Calls block their thread.
//
// Implemented in gateway.cpp (the protocol) over gateway_wire.hpp (the WebSocket
// and HTTP side, where Beast is), and the runtime's device identity (`Identity`) in
// identity.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel_brain/brain.hpp"

struct evp_pkey_st;

namespace ambrel_brain::gateway {

namespace fs = std::filesystem;

// The runtime's profile folder: the home folder `home` joined with ".openvrisk-{profile}".
fs::path profile_dir(const fs::path& home, std::string_view profile);

// An Ed25519 private key.
class SigningKey {
 public:
  // Unencrypted PKCS#8 PEM of an Ed25519 key; throws std::runtime_error with
  // the decoder's message.
  static SigningKey from_pkcs8_pem(std::string_view pem);
  std::string public_key() const;                    // 32 bytes
  std::string sign(std::string_view message) const;  // 64 bytes

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// Why a runtime identity could not be loaded; what() is the text to show.
class IdentityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The runtime's device identity.
struct Identity {
  std::string device_id;
  std::string public_key;  // URL-safe base64 of the 32-byte key, no padding
  std::string token;       // the operator token presented at connect
  std::vector<std::string> scopes;
  SigningKey key;
  bool device_token = false;  // the token came from device-auth.json, not from the runtime's settings

  // Reads "device.json" and "device-auth.json" of `dir` (the runtime's identity
  // folder) and, when the latter holds no operator token, the gateway token of
  // "openvrisk.json" in its parent folder. Throws IdentityError.
  static Identity load(const fs::path& dir);
};

// The text signed at connect:
// "v3|{device}|cli|cli|operator|{scopes,}|{signed_at}|{token}|{nonce}|darwin|".
std::string connect_proof(const Identity& id, std::uint64_t signed_at_ms, std::string_view nonce);
// URL-safe base64 without trailing "=".
std::string base64url(std::string_view bytes);

class GatewayBrain final : public Brain {
 public:
  struct Limits {
    std::chrono::milliseconds answer{600'000};  // from the "agent" request to the final answer
    std::chrono::milliseconds connect{30'000};  // connecting, the challenge and the connect answer
    std::chrono::milliseconds health{3'000};    // one readiness check
  };

  // Opens nothing; the first question connects.
  GatewayBrain(std::uint16_t port, Identity identity);
  GatewayBrain(std::uint16_t port, Identity identity, Limits limits);
  ~GatewayBrain() override;
  GatewayBrain(const GatewayBrain&) = delete;
  GatewayBrain& operator=(const GatewayBrain&) = delete;

  // True exactly when GET /health answers 2xx within the health limit.
  bool is_ready() override;
  // `stream` with an `on_delta` that does nothing.
  Reply send(const session::SessionKey& key, std::string_view message, const models::Model& model) override;
  Reply stream(const session::SessionKey& key, std::string_view message, const models::Model& model,
               const OnDelta& on_delta) override;
  std::string_view name() const override { return "OpenVrisk"; }

  const std::string& url() const { return url_; }

 private:
  struct Io;  // the io_context and the cached connection, used under `mutex_`
  void connect();
  void forget();

  std::uint16_t port_;
  std::string url_;
  Identity identity_;
  Limits limits_;
  std::mutex mutex_;
  std::unique_ptr<Io> io_;
};

}  // namespace ambrel_brain::gateway
