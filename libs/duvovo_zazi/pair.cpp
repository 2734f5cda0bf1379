#include "duvovo_zazi/pair.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "common/hex.hpp"

namespace duvovo_zazi::pair {

namespace json = common::json;

std::string_view tag(Role r) { return r == Role::Brain ? "brain" : "node"; }
std::string_view debug(Role r) { return r == Role::Brain ? "Brain" : "Node"; }

Role read_role(const json::Value& v) { return json::tag(v, {"brain", "node"}) == 0 ? Role::Brain : Role::Node; }

std::string fingerprint(const Bytes32& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  std::string hex = common::to_hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
  return fmt::format("{}-{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4), hex.substr(12, 4));
}

std::string Device::fingerprint() const { return pair::fingerprint(key); }

json::OrderedJson Device::to_json() const {
  json::OrderedJson j;
  j["name"] = name;
  j["key"] = hex32::write(key);
  j["role"] = tag(role);
  return j;
}

Device Device::from_json(const json::Value& v) {
  Device d;
  json::Record(v, "struct Device")
      .required("name", [&](const json::Value& x) { d.name = json::as_string(x); })
      .required("key", [&](const json::Value& x) { d.key = hex32::read(x); })
      .required("role", [&](const json::Value& x) { d.role = read_role(x); })
      .finish();
  return d;
}

namespace {

Bytes decode(const json::Value& v) {
  std::string text = json::as_string(v);
  if (text.size() % 2 != 0) json::fail("odd number of hex digits", v.end);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) continue;
    auto u = static_cast<unsigned char>(c);
    std::string shown = u >= 0x20 && u < 0x7f ? fmt::format("'{}'", c) : fmt::format("\\x{:02x}", u);
    json::fail(fmt::format("invalid hex character {} at position {}", shown, i), v.end);
  }
  std::string raw = *common::from_hex(text);
  return Bytes(raw.begin(), raw.end());
}

}  // namespace

namespace hex32 {
std::string write(const Bytes32& b) { return common::to_hex(as_chars(b)); }
Bytes32 read(const json::Value& v) {
  Bytes raw = decode(v);
  if (raw.size() != 32) json::fail("ожидались 32 байта", v.end);
  Bytes32 out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}
}  // namespace hex32

namespace hexvec {
std::string write(ByteView b) { return common::to_hex(as_chars(b)); }
Bytes read(const json::Value& v) { return decode(v); }
}  // namespace hexvec

namespace {

// A text in double quotes with the escapes a reader can retype.
std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
        else out += c;
    }
  }
  return out + "\"";
}

std::string message(PairError::Kind k, const std::string& text, std::optional<Role> role) {
  using K = PairError::Kind;
  switch (k) {
    case K::Expired: return "код просрочен — сгенерируйте новый";
    case K::Exhausted:
      return fmt::format("код исчерпан: {} попыток израсходованы, сгенерируйте новый", attempt_limit);
    case K::Spent: return "код уже использован: одним кодом подключается одно устройство";
    case K::BadCode: return "код не подошёл";
    case K::BadFormat: return fmt::format("нужно {} цифр, а введено: {}", code_length, debug_text(text));
    case K::Malformed: return "сообщение сопряжения испорчено";
    case K::OutOfOrder: return "шаги сопряжения идут не в том порядке";
    case K::WrongRole:
      return fmt::format("мозг в системе один: это устройство представилось как {}", debug(role.value_or(Role::Node)));
    case K::NoRandom: return fmt::format("системный источник случайных чисел недоступен: {}", text);
  }
  return {};
}

}  // namespace

PairError::PairError(Kind k, std::string text, std::optional<Role> role)
    : std::runtime_error(message(k, text, role)), kind_(k), text_(std::move(text)), role_(role) {}

std::string PairError::debug() const {
  static constexpr std::string_view names[] = {"Expired",   "Exhausted",  "Spent",     "BadCode", "BadFormat",
                                               "Malformed", "OutOfOrder", "WrongRole", "NoRandom"};
  std::string_view name = names[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::BadFormat:
    case Kind::NoRandom: return fmt::format("{}({})", name, debug_text(text_));
    case Kind::WrongRole: return fmt::format("{}({})", name, pair::debug(role_.value_or(Role::Node)));
    default: return std::string(name);
  }
}

}  // namespace duvovo_zazi::pair
