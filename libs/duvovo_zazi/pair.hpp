// Code pairing, transport-free: the six-digit code, the brain's side of one
// pairing (`Host`), the two pairing messages and the confirmation tags.
//
// One exchange: the node sends `Hello` with its SPAKE2 message; the brain
// (`Host::greet`, always SPAKE2 side A) answers with its own `Hello` and its
// `Confirm`; the node checks the brain's tag and sends its `Confirm`; the brain
// (`Host::accept`) checks the node's role and tag and returns the node's
// record. A wrong code shows only as a tag that does not verify. The caller
// passes the current monotonic time to every step.
//
// A `Device` names a machine everywhere on the link: in pairing messages, in
// the trusted-devices list and in link frames. Its JSON form is the object
// {"name", "key", "role"} in that order, the key as 64 lowercase hex digits
// (read in either case). Readers refuse a missing or repeated key and ignore
// unknown ones.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "duvovo_zazi/bytes.hpp"

namespace duvovo_zazi::pair {

enum class Role { Brain, Node };
std::string_view tag(Role r);    // "brain", "node"
std::string_view debug(Role r);  // "Brain", "Node"
Role read_role(const common::json::Value& v);

struct Device {
  std::string name;
  Bytes32 key{};
  Role role = Role::Node;

  bool operator==(const Device&) const = default;

  // xxxx-xxxx-xxxx-xxxx: the first 8 bytes of SHA-256 over the key.
  std::string fingerprint() const;
  common::json::OrderedJson to_json() const;
  static Device from_json(const common::json::Value& v);
};

// Fingerprint of a bare key (the same text as Device::fingerprint).
std::string fingerprint(const Bytes32& key);

// Byte values in JSON: lowercase hex text; read in either case. A text of odd
// length or with a non-hex character is refused with the decoder's error.
namespace hex32 {
std::string write(const Bytes32& b);
Bytes32 read(const common::json::Value& v);  // also "ожидались 32 байта"
}  // namespace hex32
namespace hexvec {
std::string write(ByteView b);
Bytes read(const common::json::Value& v);
}  // namespace hexvec

class PairError : public std::runtime_error {
 public:
  enum class Kind { Expired, Exhausted, Spent, BadCode, BadFormat, Malformed, OutOfOrder, WrongRole, NoRandom };

  static PairError expired() { return PairError(Kind::Expired, {}, {}); }
  static PairError exhausted() { return PairError(Kind::Exhausted, {}, {}); }
  static PairError spent() { return PairError(Kind::Spent, {}, {}); }
  static PairError bad_code() { return PairError(Kind::BadCode, {}, {}); }
  static PairError bad_format(std::string entered) { return PairError(Kind::BadFormat, std::move(entered), {}); }
  static PairError malformed() { return PairError(Kind::Malformed, {}, {}); }
  static PairError out_of_order() { return PairError(Kind::OutOfOrder, {}, {}); }
  static PairError wrong_role(Role r) { return PairError(Kind::WrongRole, {}, r); }
  static PairError no_random(std::string why) { return PairError(Kind::NoRandom, std::move(why), {}); }

  Kind kind() const { return kind_; }
  // The variant's name, with its payload in parentheses where it has one.
  std::string debug() const;

 private:
  PairError(Kind k, std::string text, std::optional<Role> role);
  Kind kind_;
  std::string text_;
  std::optional<Role> role_;
};

// The number of attempts a code allows and the number of its digits.
inline constexpr int attempt_limit = 5;
inline constexpr int code_length = 6;

// Six ASCII digits; also the SPAKE2 password, as these six bytes.
class Code {
 public:
  using Fill = std::function<void(std::span<std::uint8_t>)>;
  // Digits from 16-byte batches of randomness: a byte below 250 gives byte
  // mod 10, the rest are skipped. Throws PairError (NoRandom).
  static Code generate(const Fill& fill = system_random);
  const std::string& digits() const { return digits_; }
  // "123 456"
  std::string human() const;

 private:
  std::string digits_;
};

// {"spake": hex}; any even number of hex digits reads, `greet` checks the length.
struct Hello {
  Bytes spake;
  common::json::OrderedJson to_json() const;
  static Hello parse(std::string_view text);
};

// {"device": {...}, "tag": 64 hex digits}
struct Confirm {
  Device device;
  Bytes32 tag{};
  common::json::OrderedJson to_json() const;
  static Confirm parse(std::string_view text);
};

// The outcome of one SPAKE2 exchange: the shared key and the transcript, the
// node's message followed by the brain's (66 bytes).
class Handshake {
 public:
  Handshake(const Bytes32& key, Bytes transcript);
  Handshake(Handshake&& other) noexcept;
  Handshake& operator=(Handshake&& other) noexcept;
  ~Handshake();

  // HMAC-SHA256 under the key over pairing label ‖ side ‖ transcript ‖ the
  // device's key ‖ its name (UTF-8). The role is not part of it.
  Bytes32 tag(std::string_view side, const Device& device) const;
  // Compares in constant time; throws PairError (BadCode) on a mismatch.
  void verify(std::string_view side, const Confirm& confirm) const;

 private:
  Bytes32 key_{};
  Bytes transcript_;
};

// The brain's side of one pairing: a code valid until its deadline for five
// attempts and one accepted node. Used by one task at a time.
class Host {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds validity{300};

  // Throws PairError: WrongRole when `own` is not the brain, NoRandom.
  static Host open(Device own, Instant now) { return open_for(std::move(own), now, validity); }
  static Host open_for(Device own, Instant now, std::chrono::steady_clock::duration valid_for);

  // A node's Hello: spends an attempt and starts a new exchange, replacing any
  // earlier one. Throws PairError: Spent, Expired, Exhausted, Malformed.
  std::pair<Hello, Confirm> greet(const Hello& hello, Instant now);
  // The node's Confirm: returns its record and uses the code up. Throws
  // PairError: OutOfOrder, Spent, Expired, WrongRole, BadCode.
  Device accept(const Confirm& confirm, Instant now);

  const Code& code() const { return code_; }
  Instant deadline() const { return deadline_; }
  int attempts_left() const { return attempts_; }

 private:
  Host(Device own, Code code, Instant deadline);
  Device own_;
  Code code_;
  std::optional<Handshake> exchange_;
  bool used_ = false;
  Instant deadline_;
  int attempts_ = attempt_limit;
};

}  // namespace duvovo_zazi::pair
