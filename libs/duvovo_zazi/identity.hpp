// The link identity: this machine's long-term Ed25519 key. Signatures made with
// it are over the link signature label followed by the message, so they cannot
// be replayed in any other protocol that uses the same key.
//
// An Identity is immutable and safe to share between threads. Its secret is
// wiped when it is destroyed; it cannot be copied, only moved.
#pragma once

#include "duvovo_zazi/bytes.hpp"

namespace duvovo_zazi::identity {

class Identity {
 public:
  // A fresh key from the system's randomness; throws NoRandom.
  static Identity generate();
  // The key for this 32-byte seed (RFC 8032 private key).
  static Identity from_secret(const Bytes32& secret);

  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&&) = delete;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  const Bytes32& public_key() const { return public_; }
  // The 32-byte seed; only the key file, the secret store and the TLS setup need it.
  const Bytes32& secret() const { return secret_; }

  // Ed25519 over label ‖ message.
  Bytes64 sign(ByteView message) const;

 private:
  Identity() = default;
  Bytes32 secret_{};
  Bytes32 public_{};
  Bytes64 expanded_{};  // libsodium's secret key form: seed ‖ public key
};

// True when `signature` is valid for label ‖ message under `key`; false for
// every failure, including a key that is not a curve point.
bool verify(const Bytes32& key, ByteView message, ByteView signature);

}  // namespace duvovo_zazi::identity
