/*
 * Implements code pairing: role and device JSON, hex byte fields with positioned errors, the
 * six-digit code, the two messages, the keyed confirmation tags and the brain's Host.
 * Host::open_for draws the code. Each greet runs a fresh SPAKE2 side A against the node's message,
 * keeps the shared key and transcript in a Handshake, and returns the brain's reply and tag.
 * accept then checks the node's tag against that Handshake. Random batches and shared keys are
 * wiped with sodium_memzero once they are copied or no longer needed.
 */
#include "duvovo_zazi/pair.hpp"

#include <fmt/format.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "common/unicode.hpp"
#include "duvovo_zazi/labels.hpp"
#include "duvovo_zazi/spake2.hpp"

namespace duvovo_zazi::pair {

namespace json = common::json;

std::string_view tag(Role r) { return r == Role::Brain ? "brain" : "node"; }
std::string_view debug(Role r) { return r == Role::Brain ? "Brain" : "Node"; }

// Index 0 of the list means brain; any other returned index gives Node.
Role read_role(const json::Value& v) { return json::tag(v, {"brain", "node"}) == 0 ? Role::Brain : Role::Node; }

// Only 8 of the 32 digest bytes are kept, giving 16 hex digits cut into four groups:
// 0123456789abcdef becomes 0123-4567-89ab-cdef.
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

// The length and every character are checked before decoding, so the dereference of from_hex only
// ever sees valid hex. Errors point at the end of the JSON value.
Bytes decode(const json::Value& v) {
  std::string text = json::as_string(v);
  if (text.size() % 2 != 0) json::fail("odd number of hex digits", v.end);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) continue;
    auto u = static_cast<unsigned char>(c);
    // Printable ASCII is shown quoted and anything else as an escape. For example, 'z' at index 3
    // gives "invalid hex character 'z' at position 3", and a byte 0xff shows as \xff.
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
  // Any even-length hex text other than 64 digits fails here, after decode has accepted it.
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

std::string message(PairError::Kind k, const std::string& text, std::optional<Role> role) {
  using K = PairError::Kind;
  // The final return only runs for a value outside the listed kinds.
  switch (k) {
    case K::Expired: return "код просрочен — сгенерируйте новый";
    case K::Exhausted: return fmt::format("код исчерпан: {} попыток израсходованы, сгенерируйте новый", attempt_limit);
    case K::Spent: return "код уже использован: одним кодом подключается одно устройство";
    case K::BadCode: return "код не подошёл";
    case K::BadFormat:
      return fmt::format("нужно {} цифр, а введено: {}", code_length, common::unicode::debug_quoted(text));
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
  // Indexed by the enumerator's value, so this list must stay in the order of Kind.
  static constexpr std::string_view names[] = {"Expired",   "Exhausted",  "Spent",     "BadCode", "BadFormat",
                                               "Malformed", "OutOfOrder", "WrongRole", "NoRandom"};
  std::string_view name = names[static_cast<int>(kind_)];
  // Only BadFormat and NoRandom carry text and only WrongRole a role; every other kind prints its
  // bare name.
  switch (kind_) {
    case Kind::BadFormat:
    case Kind::NoRandom: return fmt::format("{}({})", name, common::unicode::debug_quoted(text_));
    case Kind::WrongRole: return fmt::format("{}({})", name, pair::debug(role_.value_or(Role::Node)));
    default: return std::string(name);
  }
}

namespace {
// Pairing reports a failed randomness source as its own error.
template <class F>
auto pairing_random(F&& draw) {
  // Returns whatever draw returns. Only NoRandom becomes the pairing error; other exceptions pass
  // through unchanged.
  try {
    return draw();
  } catch (const duvovo_zazi::NoRandom& e) {
    throw PairError::no_random(e.why());
  }
}
}  // namespace

// Draws 16 bytes at a time until six digits are kept, and drops any bytes left in a batch once the
// sixth digit is taken. For example, a batch starting 255, 13, 250, 42 gives 3, then 2.
Code Code::generate(const Fill& fill) {
  Code code;
  code.digits_.reserve(code_length);
  std::array<std::uint8_t, 16> batch;
  while (code.digits_.size() < static_cast<std::size_t>(code_length)) {
    pairing_random([&] { fill(batch); });
    for (auto b : batch) {
      // Bytes of 250 and above would make the low digits likelier.
      if (b >= 250) continue;
      // The values 0 to 249 map 25 values onto each digit; for example, 137 gives 7.
      code.digits_.push_back(static_cast<char>('0' + b % 10));
      if (code.digits_.size() == static_cast<std::size_t>(code_length)) break;
    }
  }
  // The batch held code material, so it is wiped before returning.
  sodium_memzero(batch.data(), batch.size());
  return code;
}

// Needs at least three digits; generate always makes six.
std::string Code::human() const { return digits_.substr(0, 3) + " " + digits_.substr(3); }

json::OrderedJson Hello::to_json() const {
  json::OrderedJson j;
  j["spake"] = hexvec::write(spake);
  return j;
}

// The spake length is not checked here; greet refuses a message that its SPAKE2 side cannot
// finish.
Hello Hello::parse(std::string_view text) {
  Hello h;
  json::Record(json::parse(text), "struct Hello")
      .required("spake", [&](const json::Value& x) { h.spake = hexvec::read(x); })
      .finish();
  return h;
}

json::OrderedJson Confirm::to_json() const {
  json::OrderedJson j;
  j["device"] = device.to_json();
  j["tag"] = hex32::write(tag);
  return j;
}

Confirm Confirm::parse(std::string_view text) {
  Confirm c;
  json::Record(json::parse(text), "struct Confirm")
      .required("device", [&](const json::Value& x) { c.device = Device::from_json(x); })
      .required("tag", [&](const json::Value& x) { c.tag = hex32::read(x); })
      .finish();
  return c;
}

Handshake::Handshake(const Bytes32& key, Bytes transcript) : key_(key), transcript_(std::move(transcript)) {}

// The moved-from object keeps a zeroed key, so its destructor and any later tag from it never
// touch the secret.
Handshake::Handshake(Handshake&& other) noexcept : key_(other.key_), transcript_(std::move(other.transcript_)) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

Handshake& Handshake::operator=(Handshake&& other) noexcept {
  key_ = other.key_;
  transcript_ = std::move(other.transcript_);
  sodium_memzero(other.key_.data(), other.key_.size());
  return *this;
}

Handshake::~Handshake() { sodium_memzero(key_.data(), key_.size()); }

// Parts are joined with no separators or lengths. side is the label of whoever the tag speaks for,
// so the brain's tag and the node's tag differ.
Bytes32 Handshake::tag(std::string_view side, const Device& device) const {
  Bytes input;
  for (ByteView part : {as_bytes(labels::pairing_tag), as_bytes(side), ByteView(transcript_), ByteView(device.key),
                        as_bytes(device.name)})
    input.insert(input.end(), part.begin(), part.end());
  Bytes32 mac;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), input.data(), input.size(), mac.data(), &len);
  return mac;
}

void Handshake::verify(std::string_view side, const Confirm& confirm) const {
  // The tag is recomputed over the device in the Confirm, so a changed name or key fails just as a
  // wrong code does.
  Bytes32 expected = tag(side, confirm.device);
  // sodium_memcmp looks at every byte before it answers.
  if (sodium_memcmp(expected.data(), confirm.tag.data(), expected.size()) != 0) throw PairError::bad_code();
}

Host::Host(Device own, Code code, Instant deadline)
    : own_(std::move(own)), code_(std::move(code)), deadline_(deadline) {}

Host Host::open_for(Device own, Instant now, std::chrono::steady_clock::duration valid_for) {
  // Refuses to open for a node, so a Host always speaks for the brain. The deadline is now plus
  // valid_for, 300 seconds through open.
  if (own.role != Role::Brain) throw PairError::wrong_role(own.role);
  return Host(std::move(own), Code::generate(), now + valid_for);
}

std::pair<Hello, Confirm> Host::greet(const Hello& hello, Instant now) {
  // Checks run in this order: a used code, the deadline, then attempts. The attempt is spent
  // before the message is tried, so a malformed Hello still costs one; five Hellos leave zero, and
  // a sixth throws Exhausted.
  if (used_) throw PairError::spent();
  if (now >= deadline_) throw PairError::expired();
  if (attempts_ == 0) throw PairError::exhausted();
  --attempts_;

  // A new random scalar is drawn on each greet, so a retry never reuses the brain's message. The
  // code's six digits are the password.
  spake2::SideA side(code_.digits(), labels::brain, labels::node, pairing_random(spake2::random_scalar));
  auto key = side.finish(hello.spake);
  // finish gives no key for a message it cannot use, such as one of the wrong length.
  if (!key) throw PairError::malformed();
  Bytes transcript(hello.spake);
  transcript.insert(transcript.end(), side.message().begin(), side.message().end());
  // Replaces any earlier exchange. The key is copied into the Handshake and the local copy is then
  // wiped.
  exchange_.emplace(*key, std::move(transcript));
  sodium_memzero(key->data(), key->size());

  // The brain's tag covers its own record under the brain label, for the node to check.
  Confirm mine{own_, exchange_->tag(labels::brain, own_)};
  return {Hello{Bytes(side.message().begin(), side.message().end())}, std::move(mine)};
}

Device Host::accept(const Confirm& confirm, Instant now) {
  // Checks run in this order: a used code, that greet came first, the deadline and the node's
  // role, and only then the tag. Any failure throws before the state changes, leaving the exchange
  // and the code as they were.
  if (used_) throw PairError::spent();
  if (!exchange_) throw PairError::out_of_order();
  if (now >= deadline_) throw PairError::expired();
  if (confirm.device.role != Role::Node) throw PairError::wrong_role(confirm.device.role);
  exchange_->verify(labels::node, confirm);
  // Success uses the code up and drops the shared key, so every later greet or accept throws
  // Spent.
  used_ = true;
  exchange_.reset();
  return confirm.device;
}

}  // namespace duvovo_zazi::pair
