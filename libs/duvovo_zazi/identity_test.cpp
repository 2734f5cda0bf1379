/*
 * Checks Identity against the first RFC 8032 test vector, shows that a signature covers the label
 * followed by the message with nothing else added, that verify refuses each single altered input,
 * and that a move wipes the secret it leaves behind.
 */
#include "duvovo_zazi/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "duvovo_zazi/labels.hpp"

namespace duvovo_zazi::identity {
namespace duvovo_zazi_identity_test {

// Meant for 64-digit hex literals: it assumes the decoding succeeded and copies as many bytes as
// were decoded.
Bytes32 bytes32(std::string_view hex) {
  auto raw = *common::from_hex(hex);
  Bytes32 out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

TEST(Identity, SecretIsTheEd25519SeedOfRfc8032) {
  // First test vector of RFC 8032, section 7.1.
  auto id = Identity::from_secret(bytes32("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  // The public key derived from the RFC's seed matches the RFC's public key, so the seed is used
  // exactly as RFC 8032 defines it.
  EXPECT_EQ(common::to_hex(as_chars(id.public_key())),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Identity, SignsLabelThenMessageWithPlainEd25519) {
  auto id = Identity::generate();
  std::string msg = "challenge";
  auto sig = id.sign(as_bytes(msg));
  std::string labelled = std::string(labels::link_signature) + msg;
  auto plain = [&](std::string_view m) {
    return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                       id.public_key().data()) == 0;
  };
  // Plain libsodium verification succeeds over label plus message and fails over the message
  // alone, so the label is a bare prefix.
  EXPECT_TRUE(plain(labelled));
  EXPECT_FALSE(plain(msg));
}

TEST(Identity, VerifyRefusesEveryAlteration) {
  auto id = Identity::generate();
  auto other = Identity::generate();
  std::string msg = "nonce-0123456789";
  auto sig = id.sign(as_bytes(msg));
  ASSERT_TRUE(verify(id.public_key(), as_bytes(msg), sig));

  std::string changed = msg;
  changed[3] ^= 1;
  Bytes64 bad_sig = sig;
  bad_sig[10] ^= 0x80;
  // y = 2 has no x on the curve: a 32-byte key that is not a point.
  Bytes32 not_a_point{};
  not_a_point[0] = 2;
  // Guards the premise: were this a valid point, the next refusal would prove nothing about bad
  // keys.
  ASSERT_EQ(crypto_core_ed25519_is_valid_point(not_a_point.data()), 0);

  // Each check changes one thing: message byte 3, the key, the top bit of signature byte 10, a key
  // that is not a point, and a signature one byte short.
  EXPECT_FALSE(verify(id.public_key(), as_bytes(changed), sig));
  EXPECT_FALSE(verify(other.public_key(), as_bytes(msg), sig));
  EXPECT_FALSE(verify(id.public_key(), as_bytes(msg), bad_sig));
  EXPECT_FALSE(verify(not_a_point, as_bytes(msg), sig));
  EXPECT_FALSE(verify(id.public_key(), as_bytes(msg), ByteView(sig).first(63)));
}

TEST(Identity, MoveLeavesNoSecretBehind) {
  auto id = Identity::generate();
  Bytes32 secret = id.secret();
  Identity moved(std::move(id));
  EXPECT_EQ(moved.secret(), secret);
  // Reading the moved-from object is deliberate: an all-zero secret shows the move constructor
  // wiped it.
  EXPECT_EQ(id.secret(), Bytes32{});  // NOLINT(bugprone-use-after-move): the wipe is what is tested
}

}  // namespace duvovo_zazi_identity_test
}  // namespace duvovo_zazi::identity
