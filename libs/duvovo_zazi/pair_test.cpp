/*
 * Tests the pairing code: key fingerprints, the strict JSON forms of `Device`, `Hello` and
 * `Confirm`, `PairError` texts, six-digit code generation from injected random bytes, the
 * handshake tag, and the `Host` state machine. `TestNode` plays the node's side of SPAKE2 directly
 * from libsodium and OpenSSL primitives, so a host exchange is checked against formulas rather
 * than against `spake2.hpp`. The calls run in a fixed order: `Host::open` makes the code, the
 * node's `Hello` goes to `greet`, the brain's `Hello` and `Confirm` go to `TestNode::take`, and
 * the node's `Confirm` goes to `accept`.
 */
#include "duvovo_zazi/pair.hpp"

#include <deque>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "duvovo_zazi/labels.hpp"
#include "duvovo_zazi/spake2.hpp"

namespace duvovo_zazi::pair {
namespace duvovo_zazi_pair_test {

namespace json = common::json;

// A key whose byte i is i, so its lowercase hex is 000102…1f, the string the JSON tests compare
// against.
Bytes32 counting() {
  Bytes32 k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(Fingerprint, IsFirstEightDigestBytesInFourGroups) {
  EXPECT_EQ(fingerprint(Bytes32{}), "6668-7aad-f862-bd77");
  // Changing the name and role of this device afterwards must leave the fingerprint as it was.
  Device d{"any", counting(), Role::Node};
  EXPECT_EQ(d.fingerprint(), "630d-cd29-66c4-3366");
  d.name = "other";
  d.role = Role::Brain;
  EXPECT_EQ(d.fingerprint(), "630d-cd29-66c4-3366");  // the key alone decides
}

TEST(DeviceJson, WritesNameKeyRoleInOrder) {
  // Cyrillic text and embedded quotes check the escaping: the quotes come out as \" while the
  // non-ASCII letters stay raw UTF-8.
  Device d{"Кухня \"PC\"", counting(), Role::Brain};
  EXPECT_EQ(json::compact(d.to_json()),
            "{\"name\":\"Кухня \\\"PC\\\"\",\"key\":"
            "\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\",\"role\":\"brain\"}");
  // Round trip: the compact text read back yields an equal device.
  EXPECT_EQ(Device::from_json(json::parse(json::compact(d.to_json()))), d);
}

TEST(DeviceJson, ReadsEitherCaseAndIgnoresUnknownKeys) {
  // Uppercase hex, a different key order and an unknown key "extra" are all accepted.
  auto d = Device::from_json(json::parse(
      R"({"extra":1,"role":"node","key":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F","name":"pc"})"));
  EXPECT_EQ(d, (Device{"pc", counting(), Role::Node}));
}

TEST(DeviceJson, RefusesBadRecords) {
  // 64 hex digits, a valid 32-byte key for the cases that must fail on something other than the
  // key.
  const std::string key = "\"0001020304050607080900010203040506070809000102030405060708090001\"";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"a","key":"00010203040506070809000102030405060708090001020304050607080900","role":"node"})",
       "ожидались 32 байта"},
      {R"({"name":"a","key":"000","role":"node"})", "odd number of hex digits"},
      {R"({"name":"a","key":"zz","role":"node"})", "invalid hex character 'z' at position 0"},
      {R"({"name":"a","key":)" + key + R"(,"role":"Brain"})", "unknown variant `Brain`"},
      {R"({"name":"a","key":)" + key + "}", "missing field `role`"},
      {R"({"name":"a","name":"b","key":)" + key + R"(,"role":"node"})", "duplicate field `name`"},
      {R"({"name":"a","key":)" + key + R"(,"role":"node"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    try {
      Device::from_json(json::parse(c.text));
      ADD_FAILURE() << c.text;
    } catch (const json::Error& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.error)) << c.text;
      // Every refusal also carries its position in the text.
      EXPECT_THAT(e.what(), testing::HasSubstr(" at line 1 column ")) << c.text;
    }
  }
}

TEST(PairError, MessagesCarryTheirPayloads) {
  struct Case {
    PairError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {PairError::exhausted(), "код исчерпан: 5 попыток израсходованы, сгенерируйте новый", "Exhausted"},
      {PairError::wrong_role(Role::Brain), "мозг в системе один: это устройство представилось как Brain",
       "WrongRole(Brain)"},
      {PairError::bad_format("12\"3\n"), "нужно 6 цифр, а введено: \"12\\\"3\\n\"", "BadFormat(\"12\\\"3\\n\")"},
      {PairError::no_random("нет"), "системный источник случайных чисел недоступен: нет", "NoRandom(\"нет\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Each byte under 250 gives its last decimal digit; 250 is a multiple of 10, so each digit stays
// equally likely. In the second case the first batch rejects eleven bytes, and 249, 19, 27, 36,
// 100 give "99760". The next batch rejects 255 and takes 7, giving "997607" after two batches.
TEST(Code, TakesBytesBelow250AndKeepsLeadingZeros) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> batches;
    std::string digits;
    int batches_used;
  } cases[] = {
      {{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, "012345", 1},
      // Eleven bytes of 250 to 255 leave five digits: a second batch is needed.
      {{{250, 251, 252, 253, 254, 255, 250, 251, 252, 253, 254, 249, 19, 27, 36, 100},
        {255, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
       "997607",
       2},
  };
  for (const auto& c : cases) {
    std::deque<std::vector<std::uint8_t>> left(c.batches.begin(), c.batches.end());
    int used = 0;
    // The injected source is asked for 16 bytes at a time; `used` counts how many batches the code
    // consumed.
    auto code = Code::generate([&](std::span<std::uint8_t> out) {
      ASSERT_EQ(out.size(), 16u);
      ASSERT_FALSE(left.empty());
      std::copy(left.front().begin(), left.front().end(), out.begin());
      left.pop_front();
      ++used;
    });
    EXPECT_EQ(code.digits(), c.digits);
    EXPECT_EQ(used, c.batches_used);
  }
  // iota fills 0..15, so the digits are "012345", and the human form splits them three and three.
  auto code = Code::generate([](std::span<std::uint8_t> out) { std::iota(out.begin(), out.end(), 0); });
  EXPECT_EQ(code.human(), "012 345");
  // The system source is unpredictable, so only the format is checked.
  auto random = Code::generate();
  EXPECT_THAT(random.digits(), testing::MatchesRegex("[0-9]{6}"));

  // A failed randomness source is the pairing's own error, with the system's text.
  try {
    Code::generate([](std::span<std::uint8_t>) { throw duvovo_zazi::NoRandom("EIO"); });
    ADD_FAILURE() << "no error";
  } catch (const PairError& e) {
    // The source's exception comes out as a `PairError` of kind NoRandom, with the source's text
    // appended to the message.
    EXPECT_EQ(e.kind(), PairError::Kind::NoRandom);
    EXPECT_STREQ(e.what(), "системный источник случайных чисел недоступен: EIO");
  }
}

TEST(PairingMessages, ReadAndWriteTheirJsonForms) {
  // The tag reuses the counting key, so both hex fields below are the same string.
  Confirm c{{"ПК", counting(), Role::Node}, counting()};
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(common::json::compact(c.to_json()),
            R"({"device":{"name":"ПК","key":")" + key + R"(","role":"node"},"tag":")" + key + R"("})");
  EXPECT_EQ(Confirm::parse(common::json::compact(c.to_json())).tag, c.tag);
  EXPECT_EQ(common::json::compact(Hello{{0xab, 0x01}}.to_json()), R"({"spake":"ab01"})");
  // Leading and trailing whitespace, an unknown key and uppercase hex are accepted in a `Hello`.
  EXPECT_EQ(Hello::parse(R"( {"x":1,"spake":"AB01"} )").spake, (Bytes{0xab, 0x01}));

  const std::string device = R"({"name":"pc","key":")" + key + R"(","role":"node"})";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"device":)" + device + R"(,"tag":")" + key.substr(2) + "\"}", "ожидались 32 байта"},
      {R"({"device":)" + device + R"(,"tag":")" + key + "aa\"}", "ожидались 32 байта"},
      {R"({"device":)" + device + "}", "missing field `tag`"},
      {R"({"device":)" + device + R"(,"tag":")" + key + R"(","tag":")" + key + "\"}", "duplicate field `tag`"},
      {R"({"device":)" + device + R"(,"tag":")" + key + "\"}{}", "trailing characters"},
  };
  for (const auto& k : cases) {
    try {
      Confirm::parse(k.text);
      ADD_FAILURE() << k.text;
    } catch (const common::json::Error& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(k.error)) << k.text;
    }
  }
  // Three hex digits cannot make whole bytes.
  EXPECT_THROW(Hello::parse(R"({"spake":"abc"})"), common::json::Error);
}

TEST(Handshake, TagCoversEverythingButTheRole) {
  Bytes32 key = counting();
  // A 66-byte transcript of sevens; the 32-byte counting key doubles as the HMAC key.
  Handshake hs(key, Bytes(66, 7));
  Device d{"Кухня", counting(), Role::Node};

  // HMAC-SHA256(key, label ‖ side ‖ transcript ‖ device key ‖ name), computed by hand.
  std::string input = std::string(labels::pairing_tag) + std::string(labels::node) + std::string(66, '\x07') +
                      std::string(as_chars(d.key)) + "Кухня";
  Bytes32 expected;
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       expected.data(), &len);
  EXPECT_EQ(hs.tag(labels::node, d), expected);

  Device renamed = d;
  renamed.name = "Кухнь";
  Device rekeyed = d;
  rekeyed.key[31] ^= 1;
  Device brain = d;
  brain.role = Role::Brain;
  // A changed name, a one-bit change in the key, or the other side's label each change the tag,
  // while the role is left out of it.
  EXPECT_NE(hs.tag(labels::node, renamed), expected);
  EXPECT_NE(hs.tag(labels::node, rekeyed), expected);
  EXPECT_NE(hs.tag(labels::brain, d), expected);
  EXPECT_EQ(hs.tag(labels::node, brain), expected);
  EXPECT_NO_THROW(hs.verify(labels::node, Confirm{d, expected}));
  Bytes32 off = expected;
  off[0] ^= 1;
  // A single flipped tag bit makes `verify` throw.
  EXPECT_THROW(hs.verify(labels::node, Confirm{d, off}), PairError);
}

// The node's side, written from the formulas: y·G + w·N out, y·(X − w·M) in.
struct TestNode {
  // The code this node believes in; a wrong guess still completes the messages but gives a
  // different key.
  std::string guess;
  Device device{"ПК в кухне", Bytes32{7}, Role::Node};
  // A fresh secret scalar for each instance.
  Bytes32 y = spake2::random_scalar();
  Bytes msg;
  // Set only by `take`; `confirm` dereferences it, so `take` must come first.
  std::optional<Handshake> hs;

  // The outgoing message is 'B' followed by the 32-byte point y·G + w·N, 33 bytes in all; the
  // noclamp calls return 0 on success.
  explicit TestNode(std::string code) : guess(std::move(code)) {
    Bytes32 w = spake2::password_scalar(guess), yg, wn;
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(yg.data(), y.data()), 0);
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), w.data(), labels::spake2_n.data()), 0);
    msg.assign(33, 'B');
    crypto_core_ed25519_add(msg.data() + 1, yg.data(), wn.data());
  }
  Hello hello() const { return {msg}; }
  // Takes the brain's Hello; returns whether the brain's tag checked out.
  bool take(const Hello& brain, const Confirm& brain_confirm) {
    Bytes32 w = spake2::password_scalar(guess), wm, t, k;
    EXPECT_EQ(brain.spake.size(), 33u);
    EXPECT_EQ(brain.spake[0], 'A');
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(wm.data(), w.data(), labels::spake2_m.data()), 0);
    EXPECT_EQ(crypto_core_ed25519_sub(t.data(), brain.spake.data() + 1, wm.data()), 0);
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(k.data(), y.data(), t.data()), 0);
    auto h = [](std::string_view s) {
      std::string out(32, '\0');
      SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(out.data()));
      return out;
    };
    std::string all = h(guess) + h(labels::brain) + h(labels::node) +
                      std::string(as_chars(ByteView(brain.spake).subspan(1))) +
                      std::string(as_chars(ByteView(msg).subspan(1))) + std::string(as_chars(k));
    std::string key = h(all);
    Bytes32 key32;
    std::copy(key.begin(), key.end(), key32.begin());
    Bytes transcript = msg;
    transcript.insert(transcript.end(), brain.spake.begin(), brain.spake.end());
    hs.emplace(key32, transcript);
    try {
      // A bad tag is returned as false so a wrong-code script can go on to its next step.
      hs->verify(labels::brain, brain_confirm);
      return true;
    } catch (const PairError&) {
      return false;
    }
  }
  Confirm confirm() const { return {device, hs->tag(labels::node, device)}; }
};

TEST(Host, RunsOneExchangeWithTheRightCode) {
  // One hour past the clock's epoch, so every time point in the test is a positive offset.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Device mac{"Мак", Bytes32{9}, Role::Brain};
  Host host = Host::open(mac, t0);
  // The deadline is 300 seconds after opening.
  EXPECT_EQ(host.deadline(), t0 + std::chrono::seconds(300));

  TestNode node(host.code().digits());
  auto [hello, confirm] = host.greet(node.hello(), t0);
  EXPECT_EQ(confirm.device, mac);
  EXPECT_TRUE(node.take(hello, confirm));
  // 299 seconds is still before the deadline; a successful exchange spends one of the five
  // attempts.
  EXPECT_EQ(host.accept(node.confirm(), t0 + std::chrono::seconds(299)), node.device);
  EXPECT_EQ(host.attempts_left(), 4);
}

// What one step of a script does, and what it should end with.
enum class Step { Greet, GreetWrong, GreetShort, Accept, AcceptAsBrain };
// One scripted step: what to do, its offset from t0 in seconds, and the error kind it must raise.
struct Expect {
  Step step;
  int at_seconds;
  std::optional<PairError::Kind> error;  // none: success
};

// Accepting without a greet spends nothing. The deadline itself, 300 s, counts as expired. A wrong
// code passes `greet`, since the host cannot tell it apart, and fails only at `accept`; the
// exchange stays open for another try. A malformed greet still spends an attempt. After five spent
// greets, a sixth is Exhausted while the last exchange can still be answered.
TEST(Host, FollowsItsStatesAndCountsAttempts) {
  using K = PairError::Kind;
  struct Script {
    const char* name;
    std::vector<Expect> steps;
    int attempts_left;
  } scripts[] = {
      {"accept first", {{Step::Accept, 0, K::OutOfOrder}}, 5},
      {"used up",
       {{Step::Greet, 0, {}}, {Step::Accept, 1, {}}, {Step::Greet, 2, K::Spent}, {Step::Accept, 2, K::Spent}},
       4},
      {"greet at the deadline", {{Step::Greet, 300, K::Expired}}, 5},
      {"accept at the deadline", {{Step::Greet, 299, {}}, {Step::Accept, 300, K::Expired}}, 4},
      {"wrong code, then the right one",
       {{Step::GreetWrong, 0, {}}, {Step::Accept, 1, K::BadCode}, {Step::Greet, 2, {}}, {Step::Accept, 3, {}}},
       3},
      {"wrong tag keeps the exchange",
       {{Step::GreetWrong, 0, {}}, {Step::Accept, 1, K::BadCode}, {Step::Accept, 1, K::BadCode}},
       4},
      {"cut short spends an attempt", {{Step::GreetShort, 0, K::Malformed}, {Step::Accept, 0, K::OutOfOrder}}, 4},
      {"role brain is refused before the tag", {{Step::GreetWrong, 0, {}}, {Step::AcceptAsBrain, 0, K::WrongRole}}, 4},
      {"five wrong, the sixth is too many",
       {{Step::GreetWrong, 0, {}},
        {Step::GreetWrong, 0, {}},
        {Step::GreetWrong, 0, {}},
        {Step::GreetShort, 0, K::Malformed},
        {Step::GreetWrong, 0, {}},
        {Step::Greet, 0, K::Exhausted},
        {Step::Accept, 0, K::BadCode}},
       0},
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const auto& script : scripts) {
    Host host = Host::open({"Мак", Bytes32{9}, Role::Brain}, t0);
    std::optional<TestNode> node;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const auto& e = script.steps[i];
      auto now = t0 + std::chrono::seconds(e.at_seconds);
      std::string where = std::string(script.name) + ", step " + std::to_string(i);
      try {
        switch (e.step) {
          case Step::Greet:
          case Step::GreetWrong:
          case Step::GreetShort: {
            std::string code = host.code().digits();
            // Flipping the last digit between '0' and '1' always makes a different code.
            if (e.step == Step::GreetWrong) code[5] = code[5] == '0' ? '1' : '0';
            TestNode n(code);
            Hello hello = n.hello();
            // Drops one byte, so the host receives 32 bytes instead of 33.
            if (e.step == Step::GreetShort) hello.spake.pop_back();
            auto [brain_hello, brain_confirm] = host.greet(hello, now);
            // The node's check of the brain's tag passes only with the right code.
            EXPECT_EQ(n.take(brain_hello, brain_confirm), e.step == Step::Greet) << where;
            // Kept for a later Accept step; a greet that threw never reaches here, so the earlier
            // node stays.
            node.emplace(std::move(n));
            break;
          }
          case Step::Accept:
          case Step::AcceptAsBrain: {
            // With no completed exchange, a placeholder node `Confirm` with an all-zero tag.
            Confirm c = node && node->hs ? node->confirm() : Confirm{{"pc", Bytes32{1}, Role::Node}, Bytes32{}};
            if (e.step == Step::AcceptAsBrain) c.device.role = Role::Brain;
            EXPECT_EQ(host.accept(c, now), c.device) << where;
            break;
          }
        }
        // Reached only when the step threw nothing.
        EXPECT_FALSE(e.error) << where << ": succeeded";
      } catch (const PairError& err) {
        // An error the script did not expect fails the test here.
        ASSERT_TRUE(e.error) << where << ": " << err.what();
        EXPECT_EQ(err.kind(), *e.error) << where << ": " << err.what();
        if (err.kind() == K::WrongRole) {
          EXPECT_THAT(err.what(), testing::EndsWith("Brain"));
        }
      }
    }
    EXPECT_EQ(host.attempts_left(), script.attempts_left) << script.name;
  }

  // A host must be opened by a brain device.
  EXPECT_THROW(Host::open({"pc", Bytes32{}, Role::Node}, t0), PairError);
}

}  // namespace duvovo_zazi_pair_test
}  // namespace duvovo_zazi::pair
