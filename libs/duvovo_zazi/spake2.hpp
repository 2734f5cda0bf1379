// SPAKE2 over the edwards25519 prime-order group, side A only (the brain).
//
//   w   = HKDF-SHA256(password, salt "", info "SPAKE2 pw", 48 bytes) read
//         big-endian, reduced modulo the group order
//   X   = x·G + w·M                 message A = "A" ‖ X   (33 bytes)
//   Y   = y·G + w·N                 message B = "B" ‖ Y
//   K   = x·(Y − w·N)
//   key = SHA-256(SHA-256(password) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X ‖ Y ‖ K)
//
// M and N are the fixed elements of labels.hpp. A wrong password is not seen
// here: both sides end with different keys, which the confirmation tags catch.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "duvovo_zazi/bytes.hpp"

namespace duvovo_zazi::spake2 {

using Message = std::array<std::uint8_t, 33>;

// w as a 32-byte little-endian scalar.
Bytes32 password_scalar(std::string_view password);

class SideA {
 public:
  // `x` is the secret scalar, already reduced (a fresh random one per exchange).
  SideA(std::string_view password, std::string_view id_a, std::string_view id_b, const Bytes32& x);
  SideA(const SideA&) = delete;
  SideA& operator=(const SideA&) = delete;
  ~SideA();

  const Message& message() const { return message_; }
  // The shared key, or nothing when the peer's message is not "B" followed by
  // a valid point of the group (small-order and non-canonical points included),
  // or when the result is the neutral element.
  std::optional<Bytes32> finish(ByteView peer) const;

 private:
  std::string password_;
  std::string id_a_, id_b_;
  Bytes32 w_{}, x_{};
  Message message_{};
};

// A random scalar: 64 bytes of system randomness reduced modulo the group order.
// Throws NoRandom.
Bytes32 random_scalar();

}  // namespace duvovo_zazi::spake2
