/*
 * Turns link frames into compact JSON text and back. Writing puts the `frame` tag first, then one
 * `fields` overload per kind adds that kind's keys in a fixed order. Reading takes one of two
 * paths. A text that opens with the `deliver` tag is read field by field from the text. Any other
 * text is parsed into a value tree; its tag is mapped to an index in Frame::Kind, and the matching
 * `make` specialisation pulls out that kind's fields. Binary chunks are separate: an 8-byte
 * big-endian offset, then the data.
 */
#include "duvovo_zazi/frame/frame.hpp"

#include <array>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "common/json_reader.hpp"

namespace duvovo_zazi::channel {

namespace json = common::json;
using json::OrderedJson;
using json::Value;

namespace {

// In the order of Frame::Kind's alternatives.
constexpr std::array<std::string_view, 16> kTags = {
    "challenge", "auth",   "welcome", "deliver",  "ack",     "reject",        "offer",  "resume",
    "complete",  "stored", "state",   "state-is", "command", "command-taken", "answer", "answer-part"};
// The assert checks the variant's size only. The order of kTags, the tag list in `read` and
// Frame::Kind must still be kept the same by hand.
static_assert(kTags.size() == std::variant_size_v<Frame::Kind>);

std::string hex(ByteView b) { return pair::hexvec::write(b); }

// ---- writing: the fields of each kind, in order ----

void fields(OrderedJson& j, const Frame::Challenge& f) { j["nonce"] = hex(f.nonce); }
void fields(OrderedJson& j, const Frame::Auth& f) {
  j["device"] = f.device.to_json();
  j["nonce"] = hex(f.nonce);
  j["signature"] = hex(f.signature);
}
void fields(OrderedJson& j, const Frame::Welcome& f) {
  j["device"] = f.device.to_json();
  j["signature"] = hex(f.signature);
}
void fields(OrderedJson& j, const Frame::Deliver& f) { j["item"] = f.item.to_json(); }
void fields(OrderedJson& j, const Frame::Ack& f) { j["id"] = f.id; }
void fields(OrderedJson& j, const Frame::Reject& f) {
  j["id"] = f.id;
  j["reason"] = f.reason;
}
void fields(OrderedJson& j, const Frame::Offer& f) { j["artifact"] = f.artifact.to_json(); }
void fields(OrderedJson& j, const Frame::Resume& f) {
  j["sha256"] = f.sha256;
  j["reply"] = f.reply.to_json();
}
void fields(OrderedJson& j, const Frame::Complete& f) { j["sha256"] = f.sha256; }
void fields(OrderedJson& j, const Frame::Stored& f) {
  j["sha256"] = f.sha256;
  j["outcome"] = f.outcome.to_json();
}
void fields(OrderedJson& j, const Frame::State& f) { j["what"] = f.what; }
void fields(OrderedJson& j, const Frame::StateIs& f) {
  j["what"] = f.what;
  j["value"] = f.value;
}
void fields(OrderedJson& j, const Frame::Command& f) {
  j["id"] = f.id;
  j["action"] = f.action;
}
void fields(OrderedJson& j, const Frame::CommandTaken& f) {
  j["id"] = f.id;
  j["action"] = f.action;
  // An absent error is written as an explicit null rather than left out; the reader accepts
  // either.
  j["error"] = f.error ? OrderedJson(*f.error) : OrderedJson(nullptr);
}
void fields(OrderedJson& j, const Frame::Answer& f) {
  j["id"] = f.id;
  j["text"] = f.text;
}
void fields(OrderedJson& j, const Frame::AnswerPart& f) {
  j["id"] = f.id;
  j["text"] = f.text;
}

// ---- reading: each kind's fields from the frame object ----

using Read = std::function<void(const Value&)>;

struct Reader {
  json::Record record;
  explicit Reader(const Value& v) : record(v, "a frame") {
    // `frame` is registered with a reader that ignores it so the record still sees it as a known
    // key; its value was already matched in `read`.
    record.required("frame", [](const Value&) {});  // checked before; here only for "given twice"
  }
  Reader& text(const char* key, std::string& out) {
    record.required(key, [&out](const Value& x) { out = json::as_string(x); });
    return *this;
  }
  Reader& field(const char* key, Read read) {
    record.required(key, std::move(read));
    return *this;
  }
};

// Declared only. Every alternative of Frame::Kind needs a specialisation below, because make_kind
// takes the address of each one.
template <class T>
Frame make(const Value& v);

template <>
Frame make<Frame::Challenge>(const Value& v) {
  Frame::Challenge f;
  Reader(v).field("nonce", [&](const Value& x) { f.nonce = pair::hex32::read(x); }).record.finish();
  return f;
}
template <>
Frame make<Frame::Auth>(const Value& v) {
  // The signature goes through hex64 below, which refuses any decoded length but 64 bytes.
  Frame::Auth f;
  Reader(v)
      .field("device", [&](const Value& x) { f.device = pair::Device::from_json(x); })
      .field("nonce", [&](const Value& x) { f.nonce = pair::hex32::read(x); })
      .field("signature", [&](const Value& x) { f.signature = hex64(x); })
      .record.finish();
  return f;
}
template <>
Frame make<Frame::Welcome>(const Value& v) {
  Frame::Welcome f;
  Reader(v)
      .field("device", [&](const Value& x) { f.device = pair::Device::from_json(x); })
      .field("signature", [&](const Value& x) { f.signature = hex64(x); })
      .record.finish();
  return f;
}
template <>
Frame make<Frame::Deliver>(const Value& v) {
  Frame::Deliver f;
  Reader(v).field("item", [&](const Value& x) { f.item = queue::Item::read(x); }).record.finish();
  return f;
}
template <>
Frame make<Frame::Ack>(const Value& v) {
  Frame::Ack f;
  Reader(v).text("id", f.id).record.finish();
  return f;
}
template <>
Frame make<Frame::Reject>(const Value& v) {
  Frame::Reject f;
  Reader(v).text("id", f.id).text("reason", f.reason).record.finish();
  return f;
}
template <>
Frame make<Frame::Offer>(const Value& v) {
  Frame::Offer f;
  Reader(v).field("artifact", [&](const Value& x) { f.artifact = transfer::Artifact::read(x); }).record.finish();
  return f;
}
template <>
Frame make<Frame::Resume>(const Value& v) {
  Frame::Resume f;
  Reader(v)
      .text("sha256", f.sha256)
      .field("reply", [&](const Value& x) { f.reply = transfer::Reply::read(x); })
      .record.finish();
  return f;
}
template <>
Frame make<Frame::Complete>(const Value& v) {
  Frame::Complete f;
  Reader(v).text("sha256", f.sha256).record.finish();
  return f;
}
template <>
Frame make<Frame::Stored>(const Value& v) {
  Frame::Stored f;
  Reader(v)
      .text("sha256", f.sha256)
      .field("outcome", [&](const Value& x) { f.outcome = transfer::Outcome::read(x); })
      .record.finish();
  return f;
}
template <>
Frame make<Frame::State>(const Value& v) {
  Frame::State f;
  Reader(v).text("what", f.what).record.finish();
  return f;
}
template <>
Frame make<Frame::StateIs>(const Value& v) {
  Frame::StateIs f;
  Reader(v)
      .text("what", f.what)
      .field("value", [&](const Value& x) { f.value = json::ordered(x.to_json()); })
      .record.finish();
  return f;
}
template <>
Frame make<Frame::Command>(const Value& v) {
  Frame::Command f;
  Reader(v).text("id", f.id).text("action", f.action).record.finish();
  return f;
}
template <>
Frame make<Frame::CommandTaken>(const Value& v) {
  Frame::CommandTaken f;
  Reader r(v);
  r.text("id", f.id).text("action", f.action);
  // The one optional field: missing or null both mean the action was taken.
  r.record.optional("error", [&](const Value& x) {
    if (x.is_null()) f.error.reset();
    else f.error = json::as_string(x);
  });
  // `error` is registered on the record itself, since Reader chains only required keys.
  r.record.finish();
  return f;
}
template <>
Frame make<Frame::Answer>(const Value& v) {
  Frame::Answer f;
  Reader(v).text("id", f.id).text("text", f.text).record.finish();
  return f;
}
template <>
Frame make<Frame::AnswerPart>(const Value& v) {
  Frame::AnswerPart f;
  Reader(v).text("id", f.id).text("text", f.text).record.finish();
  return f;
}

template <std::size_t... I>
Frame make_kind(std::size_t index, const Value& v, std::index_sequence<I...>) {
  using Maker = Frame (*)(const Value&);
  // One maker per alternative, in variant order, so the position returned by json::tag picks the
  // kind directly. `index` must be below the variant's size.
  static constexpr Maker makers[] = {&make<std::variant_alternative_t<I, Frame::Kind>>...};
  return makers[index](v);
}

}  // namespace

// kTags follows the variant's order, so the alternative's index is its tag's position.
std::string_view Frame::tag() const { return kTags[kind.index()]; }

std::string write(const Frame& frame) {
  OrderedJson j = OrderedJson::object();
  // The tag goes in before the kind's fields, and OrderedJson keeps insertion order. So every
  // written frame opens with `"frame"`, which deliver_first relies on.
  j["frame"] = frame.tag();
  std::visit([&](const auto& f) { fields(j, f); }, frame.kind);
  // Only producing the text is guarded. A JSON exception there is rethrown as runtime_error naming
  // the frame's tag.
  try {
    return json::compact(j);
  } catch (const OrderedJson::exception& e) {
    throw std::runtime_error(fmt::format("frame \"{}\" cannot be written: {}", frame.tag(), e.what()));
  }
}

namespace {

// Whether the text opens with the tag `"frame":"deliver"` (white space
// allowed between the tokens), as every writer puts it.
bool deliver_first(std::string_view text) {
  std::size_t at = 0;
  auto space = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  auto token = [&](std::string_view t) {
    space();
    if (text.substr(at, t.size()) != t) return false;
    at += t.size();
    return true;
  };
  // `{ "frame" : "deliver", …` matches. `{"item":…,"frame":"deliver"}` does not, and is read by
  // json::parse instead.
  return token("{") && token("\"frame\"") && token(":") && token("\"deliver\"");
}

// A `deliver` frame read field by field: its payload is checked where it
// stands (the nesting counted from the frame object) and kept as its text,
// never built into a tree, so a large one costs about its own size.
Frame read_deliver(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) {
    Frame::Deliver f;
    json::Fields("a frame")
        .required("frame", [](json::Reader& x) { x.skip(); })  // "deliver": looked at before
        .required("item", [&](json::Reader& x) { f.item = queue::Item::read(x); })
        .read(r);
    return Frame(std::move(f));
  });
}

}  // namespace

Frame read(std::string_view text) {
  // A deliver frame whose tag is not the first key still reads correctly, only through the tree
  // path, where its payload is built as a tree.
  if (deliver_first(text)) return read_deliver(text);
  Value v = json::parse(text);
  if (!v.is_object()) json::invalid_type(v, "a frame");
  const Value* tag = v.find("frame");
  if (tag == nullptr) json::fail("missing field `frame`", v.end);
  // This list must stay in the order of kTags and Frame::Kind: the position it returns is the
  // alternative that make_kind builds.
  std::size_t index = json::tag(
      *tag, {"challenge", "auth", "welcome", "deliver", "ack", "reject", "offer", "resume", "complete", "stored",
             "state", "state-is", "command", "command-taken", "answer", "answer-part"});
  return make_kind(index, v, std::make_index_sequence<std::variant_size_v<Frame::Kind>>{});
}

Bytes64 hex64(const Value& v) {
  Bytes raw = pair::hexvec::read(v);
  // Any other decoded length fails, e.g. 63 or 65 bytes, so the copy below fills `out` exactly.
  if (raw.size() != 64) json::fail("ожидались 64 байта", v.end);
  Bytes64 out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

std::optional<Chunk> read_chunk(std::string_view message) {
  // Shorter than the 8-byte offset is no chunk. Exactly 8 bytes is a chunk with empty data.
  if (message.size() < 8) return std::nullopt;
  std::uint64_t offset = 0;
  // Big-endian: the bytes 00 00 00 00 00 00 01 02 give offset 258.
  for (int i = 0; i < 8; ++i) offset = (offset << 8) | static_cast<unsigned char>(message[i]);
  // The data is a view into `message`, valid only while the message's storage lives.
  return Chunk{offset, message.substr(8)};
}

std::string write_chunk(std::uint64_t offset, std::string_view data) {
  std::string out(8 + data.size(), '\0');
  // The inverse of read_chunk, filled from the last byte back: offset 258 puts 01 and 02 in bytes
  // 6 and 7 and zeros before them.
  for (int i = 7; i >= 0; --i, offset >>= 8) out[i] = static_cast<char>(offset & 0xff);
  std::copy(data.begin(), data.end(), out.begin() + 8);
  return out;
}

}  // namespace duvovo_zazi::channel
