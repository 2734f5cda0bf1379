/*
 * Derives an Ed25519 key pair from a 32-byte seed with libsodium, and signs and verifies over the
 * link signature label followed by the message. The seed and the expanded secret key are wiped on
 * move and on destruction.
 */
#include "duvovo_zazi/identity.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "duvovo_zazi/labels.hpp"
#include "duvovo_zazi/sodium.hpp"

namespace duvovo_zazi::identity {

namespace {

// The buffer is label then message: a 9-byte message gives the label's length plus 9 bytes. The
// copy is skipped for an empty message, whose data pointer may be null.
Bytes labelled(ByteView message) {
  Bytes buf(labels::link_signature.size() + message.size());
  std::copy(labels::link_signature.begin(), labels::link_signature.end(), buf.begin());
  if (!message.empty()) std::memcpy(buf.data() + labels::link_signature.size(), message.data(), message.size());
  return buf;
}

}  // namespace

Identity Identity::generate() {
  Bytes32 seed;
  system_random(seed);
  // from_secret keeps its own copy, so the local seed can be wiped at once.
  Identity id = from_secret(seed);
  sodium_memzero(seed.data(), seed.size());
  return id;
}

Identity Identity::from_secret(const Bytes32& secret) {
  // libsodium must be initialised before its first call; verify does the same for callers that
  // never made a key.
  sodium::init();
  Identity id;
  id.secret_ = secret;
  crypto_sign_seed_keypair(id.public_.data(), id.expanded_.data(), id.secret_.data());
  return id;
}

// The public key is left in the source; only the two secret arrays are zeroed there.
Identity::Identity(Identity&& other) noexcept
    : secret_(other.secret_), public_(other.public_), expanded_(other.expanded_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
  sodium_memzero(other.expanded_.data(), other.expanded_.size());
}

Identity::~Identity() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

Bytes64 Identity::sign(ByteView message) const {
  Bytes buf = labelled(message);
  Bytes64 sig;
  crypto_sign_detached(sig.data(), nullptr, buf.data(), buf.size(), expanded_.data());
  return sig;
}

bool verify(const Bytes32& key, ByteView message, ByteView signature) {
  sodium::init();
  // crypto_sign_verify_detached reads exactly crypto_sign_BYTES bytes, so a shorter view, such as
  // 63 bytes, is refused here before any read.
  if (signature.size() != crypto_sign_BYTES) return false;
  Bytes buf = labelled(message);
  return crypto_sign_verify_detached(signature.data(), buf.data(), buf.size(), key.data()) == 0;
}

}  // namespace duvovo_zazi::identity
