// Device records and the pairing errors.
//
// A `Device` names a machine everywhere on the link: in pairing messages, in
// the trusted-devices list and in link frames. Its JSON form is the object
// {"name", "key", "role"} in that order, the key as 64 lowercase hex digits
// (read in either case). Readers refuse a missing or repeated key and ignore
// unknown ones.
#pragma once

#include <optional>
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

}  // namespace duvovo_zazi::pair
