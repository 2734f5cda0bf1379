#include "duvovo_zazi/spake2.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "duvovo_zazi/labels.hpp"
#include "duvovo_zazi/sodium.hpp"

namespace duvovo_zazi::spake2 {

namespace {

Bytes32 sha256(std::string_view data) {
  Bytes32 out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// HKDF-SHA256 with no salt (RFC 5869: then a salt of zeros, which is what an
// empty salt amounts to in HMAC).
void hkdf(std::string_view ikm, std::string_view info, std::span<std::uint8_t> out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(ikm.data()),
                                       static_cast<int>(ikm.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  // Only a broken OpenSSL fails here; there is no input that can.
  if (!ok) throw std::runtime_error("HKDF-SHA256 failed");
}

}  // namespace

Bytes32 password_scalar(std::string_view password) {
  sodium::init();
  std::uint8_t okm[48];
  hkdf(password, "SPAKE2 pw", okm);
  // Read big-endian: reversed into libsodium's little-endian 64-byte input.
  std::uint8_t wide[64] = {};
  std::reverse_copy(std::begin(okm), std::end(okm), wide);
  Bytes32 w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide);
  sodium_memzero(okm, sizeof okm);
  sodium_memzero(wide, sizeof wide);
  return w;
}

Bytes32 random_scalar() {
  sodium::init();
  std::uint8_t wide[64];
  system_random(wide);
  Bytes32 x;
  crypto_core_ed25519_scalar_reduce(x.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return x;
}

SideA::SideA(std::string_view password, std::string_view id_a, std::string_view id_b, const Bytes32& x)
    : password_(password), id_a_(id_a), id_b_(id_b), w_(password_scalar(password)), x_(x) {
  Bytes32 xg, wm;
  // Both fail only for a zero scalar: x is random and w a hash, so this cannot
  // happen with any probability that matters.
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), x_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(wm.data(), w_.data(), labels::spake2_m.data()) != 0)
    throw std::runtime_error("SPAKE2: zero scalar");
  message_[0] = 'A';
  crypto_core_ed25519_add(message_.data() + 1, xg.data(), wm.data());
  sodium_memzero(xg.data(), xg.size());
}

SideA::~SideA() {
  sodium_memzero(password_.data(), password_.size());
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(x_.data(), x_.size());
}

std::optional<Bytes32> SideA::finish(ByteView peer) const {
  if (peer.size() != 33 || peer[0] != 'B') return std::nullopt;
  const std::uint8_t* y = peer.data() + 1;
  if (!crypto_core_ed25519_is_valid_point(y)) return std::nullopt;
  Bytes32 wn, t, k;
  if (crypto_scalarmult_ed25519_noclamp(wn.data(), w_.data(), labels::spake2_n.data()) != 0) return std::nullopt;
  if (crypto_core_ed25519_sub(t.data(), y, wn.data()) != 0) return std::nullopt;
  // Fails for a point outside the group or a neutral result (Y = w·N).
  if (crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), t.data()) != 0) return std::nullopt;

  std::string transcript;
  for (const auto& part : {sha256(password_), sha256(id_a_), sha256(id_b_)}) transcript.append(as_chars(part));
  transcript.append(as_chars(ByteView(message_).subspan(1)));
  transcript.append(as_chars(ByteView(y, 32)));
  transcript.append(as_chars(k));
  Bytes32 key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(k.data(), k.size());
  sodium_memzero(t.data(), t.size());
  return key;
}

}  // namespace duvovo_zazi::spake2
