/*
 * Checks side A of SPAKE2 against fixed hex vectors, with side B's message built here from
 * libsodium so the key can be computed end to end. reduced turns a byte pattern into a repeatable
 * scalar, and side_b follows the formula for message B. The tests compare w, both messages and the
 * key, show that a changed password changes the key, and walk finish through messages it must
 * refuse.
 */
#include "duvovo_zazi/spake2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "duvovo_zazi/labels.hpp"

namespace duvovo_zazi::spake2 {
namespace duvovo_zazi_spake2_test {

std::string hex(ByteView b) { return common::to_hex(as_chars(b)); }

Bytes32 reduced(std::uint8_t first) {
  std::uint8_t wide[64];
  // The bytes are first, first + 1, … first + 63 (wrapping at 256), then reduced modulo the group
  // order: first = 0x40 gives 0x40 through 0x7f.
  for (int i = 0; i < 64; ++i) wide[i] = static_cast<std::uint8_t>(first + i);
  Bytes32 s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide);
  return s;
}

// Side B's message for scalar y: "B" ‖ y·G + w·N.
Bytes side_b(const Bytes32& y, const Bytes32& w) {
  Bytes32 yg, wn;
  // EXPECT, not ASSERT: gtest's fatal assertions compile only in functions that return void.
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(yg.data(), y.data()), 0);
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), w.data(), labels::spake2_n.data()), 0);
  Bytes msg(33);
  msg[0] = 'B';
  crypto_core_ed25519_add(msg.data() + 1, yg.data(), wn.data());
  return msg;
}

TEST(Spake2, ReproducesTheCrossCheckVector) {
  const Bytes32 w = password_scalar("123456");
  EXPECT_EQ(hex(w), "3d17a42167cf8525d81ee63183cc75a985a8729dd8be3a5203467b13d4ba9204");

  // x is reduced(0x00), and side B below uses reduced(0x40), so the two scalars come from disjoint
  // byte patterns.
  SideA a("123456", labels::brain, labels::node, reduced(0x00));
  EXPECT_EQ(a.message()[0], 'A');
  EXPECT_EQ(hex(ByteView(a.message()).subspan(1)), "2d6f6e40d9a2154cfb7916b6bc25d8fdf5b58caa2688a0fc1bf31b53b30ca6cd");

  Bytes b = side_b(reduced(0x40), w);
  EXPECT_EQ(hex(ByteView(b).subspan(1)), "69bd9d78099fd0b056227b46f57f9ba0065243e0558a9f3c7eb5510bb6a6b6c7");
  auto key = a.finish(b);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), "1c5f8a336c71dbc23d82b35ab15ba3a425b4cb5692b4f14e21af64b10ab93dd3");
}

TEST(Spake2, DifferentPasswordsGiveDifferentKeys) {
  SideA right("123456", labels::brain, labels::node, reduced(0x00));
  // This uses the same x and ids as right, and only the password differs. Both finish calls must
  // succeed, since b is a valid point either way.
  SideA wrong("123457", labels::brain, labels::node, reduced(0x00));
  Bytes b = side_b(reduced(0x40), password_scalar("123456"));
  EXPECT_NE(*right.finish(b), *wrong.finish(b));
}

TEST(Spake2, RefusesMessagesThatAreNotAPointOfTheGroup) {
  SideA a("123456", labels::brain, labels::node, reduced(0x00));
  const Bytes good = side_b(reduced(0x40), password_scalar("123456"));
  // The result is always 33 bytes starting with 'B', so only finish's point checks can refuse
  // these messages.
  auto with_point = [](std::string_view hex_point) {
    Bytes msg{'B'};
    auto raw = *common::from_hex(hex_point);
    msg.insert(msg.end(), raw.begin(), raw.end());
    return msg;
  };
  // Y = w·N makes Y − w·N the neutral element.
  Bytes32 wn;
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), password_scalar("123456").data(), labels::spake2_n.data()), 0);
  // w·N is a valid point, so this message passes the point check and is refused only when x·(Y −
  // w·N) comes out neutral.
  Bytes neutral{'B'};
  neutral.insert(neutral.end(), wn.begin(), wn.end());

  struct Case {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"empty", {}},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
      {"one byte too many",
       [&] {
         Bytes m = good;
         m.push_back(0);
         return m;
       }()},
      {"side A's letter",
       [&] {
         Bytes m = good;
         m[0] = 'A';
         return m;
       }()},
      {"neutral element", with_point("0100000000000000000000000000000000000000000000000000000000000000")},
      {"small order", with_point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"not canonical", with_point("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"not on the curve", with_point("0200000000000000000000000000000000000000000000000000000000000000")},
      {"peer's point is w·N", neutral},
  };
  // The good message is accepted first, so each refusal below comes from its one change.
  ASSERT_TRUE(a.finish(good));
  for (const auto& c : cases) EXPECT_FALSE(a.finish(c.msg)) << c.what;
}

}  // namespace duvovo_zazi_spake2_test
}  // namespace duvovo_zazi::spake2
