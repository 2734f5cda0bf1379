/*
 * Reads JSON text in two ways and writes it back. Reader walks the text once with a cursor:
 * callers either pull typed values (string, u32, list, object, Fields) or build a Value tree with
 * begin and end positions. Every fault throws Error with the line and column where it was found.
 * The as_* helpers, tag, variant and Record then check Value trees. pretty rewrites checked text
 * with sorted keys straight from the text, without a tree, and the remaining functions convert
 * between text, Value and the Json types.
 */
#include "common/json.hpp"
#include "common/json_reader.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace common::json {

// what() carries the place in words, while description_ and at_ keep the parts apart for callers.
Error::Error(std::string description, Position at)
    : std::runtime_error(fmt::format("{} at line {} column {}", description, at.line, at.column)),
      description_(std::move(description)),
      at_(at) {}

// Always throws, so callers rely on it never returning.
void fail(std::string description, Position at) { throw Error(std::move(description), at); }

// Linear scan in document order, so of two equal keys the first is found.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

Json Value::to_json() const {
  switch (type) {
    case Type::Null: return nullptr;
    case Type::Bool: return boolean;
    case Type::Signed: return signed_;
    case Type::Unsigned: return unsigned_;
    case Type::Float: return floating;
    case Type::String: return string;
    case Type::Array: {
      Json out = Json::array();
      for (const auto& i : items) out.push_back(i.to_json());
      return out;
    }
    case Type::Object: {
      Json out = Json::object();
      // A later equal key replaces an earlier one here, so the Json keeps the last.
      for (const auto& m : members) out[m.key] = m.value.to_json();
      return out;
    }
  }
  return nullptr;
}

namespace {

// The deepest nesting allowed: the 128th open list or object is refused, by enter, by a limited
// skip_value and by from_outside.
constexpr int kMaxDepth = 127;

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Position Reader::pos_of(std::size_t index) const {
  if (index < scanned_) scanned_ = 0, line_ = 1, line_start_ = 0;
  for (; scanned_ < index && scanned_ < s_.size(); ++scanned_)
    if (s_[scanned_] == '\n') {
      ++line_;
      line_start_ = scanned_ + 1;
    }
  return Position{line_, index - line_start_};
}

// The place the next byte would have once read, used to point at a refused byte: the next column,
// or column 0 of the next line for a newline. At the end of the text it is the current place.
Position Reader::peek_pos() const {
  Position p = pos_of(i_);
  if (i_ >= s_.size()) return p;
  return s_[i_] == '\n' ? Position{p.line + 1, 0} : Position{p.line, p.column + 1};
}

void Reader::fail_here(const char* what) const { fail(what, here()); }
void Reader::fail_peek(const char* what) const { fail(what, peek_pos()); }

void Reader::skip_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

// Classifies the next value by its first byte alone and consumes only whitespace; whatever reads
// the value checks the rest.
Reader::Kind Reader::peek() {
  skip_ws();
  if (at_end()) fail_peek("EOF while parsing a value");
  const char c = s_[i_];
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (c == '-' || digit(c)) return Kind::Number;
      fail_peek("expected value");
  }
}

// begin points at the value's first byte and end just after its last; type errors about the value
// are placed at end.
Value Reader::scalar() {
  const Kind kind = peek();
  Value v;
  v.begin = peek_pos();
  switch (kind) {
    case Kind::Null: literal("null"); break;
    case Kind::Bool:
      v.type = Value::Type::Bool;
      v.boolean = s_[i_] == 't';
      literal(v.boolean ? "true" : "false");
      break;
    case Kind::String:
      ++i_;
      v.type = Value::Type::String;
      v.string = string_body();
      break;
    case Kind::Number: number(v); break;
    case Kind::Array:
    // Containers never get here, because value() and the typed readers send them elsewhere first.
    case Kind::Object: assert(!"scalar() is called on scalars only");
  }
  v.end = here();
  return v;
}

Value Reader::value() {
  const Kind kind = peek();
  if (kind != Kind::Array && kind != Kind::Object) return scalar();
  Value v;
  v.begin = peek_pos();
  if (kind == Kind::Array) array(v);
  else object(v);
  v.end = here();
  return v;
}

bool Reader::null() {
  if (peek() != Kind::Null) return false;
  literal("null");
  return true;
}

std::string Reader::string() {
  if (peek() != Kind::String) invalid_type("a string");
  ++i_;
  return string_body();
}

bool Reader::boolean() {
  if (peek() != Kind::Bool) invalid_type("a boolean");
  return scalar().boolean;
}

std::uint32_t Reader::u32() {
  if (peek() != Kind::Number) invalid_type("u32");
  return as_u32(scalar());
}

std::uint64_t Reader::u64() {
  if (peek() != Kind::Number) invalid_type("u64");
  return as_u64(scalar());
}

std::int64_t Reader::i64() {
  if (peek() != Kind::Number) invalid_type("i64");
  return as_i64(scalar());
}

std::size_t Reader::tag(std::initializer_list<std::string_view> tags) {
  if (peek() != Kind::String) fail_peek("expected value");
  return json::tag(scalar(), tags);
}

// Never returns. For a container, the opening bracket is taken so the error points at it. A scalar
// is read in full so the message can quote it, as in "invalid type: integer `5`, expected a
// string".
void Reader::invalid_type(std::string_view expected) {
  const Kind kind = peek();
  if (kind == Kind::Array || kind == Kind::Object) {
    ++i_;
    fail(fmt::format("invalid type: {}, expected {}", kind == Kind::Array ? "sequence" : "map", expected), here());
  }
  json::invalid_type(scalar(), expected);
}

// item must take exactly one value from the reader on each call; the loop then expects a comma or
// the closing bracket.
void Reader::list(const std::function<void(Reader&)>& item, std::string_view expected) {
  if (peek() != Kind::Array) invalid_type(expected);
  ++i_;
  enter();
  if (!closes(']')) do
      item(*this);
    while (next(']', "EOF while parsing a list", "expected `,` or `]`"));
  --depth_;
}

// Each key is decoded into one reused string. member must read or skip the value that follows, and
// it is given the place just after the key's closing quote.
void Reader::object(std::string_view expected, const std::function<void(std::string_view, Position)>& member) {
  if (peek() != Kind::Object) invalid_type(expected);
  ++i_;
  enter();
  if (!closes('}')) {
    std::string name;
    do {
      const Position at = key(name);
      member(name, at);
    } while (next('}', "EOF while parsing an object", "expected `,` or `}`"));
  }
  --depth_;
}

void Reader::skip() { skip_value(false); }

// The exact bytes of the next value, quotes included for a string, with the nesting limit checked.
std::string_view Reader::raw() {
  peek();
  const std::size_t start = i_;
  skip_value(true);
  return s_.substr(start, i_ - start);
}

// With limited set, the levels opened here count toward the depth limit as enter would count them;
// skip() leaves it off and takes any nesting.
void Reader::skip_value(bool limited) {
  // The closers of the lists and objects open inside the skipped value, kept
  // here instead of on the call stack: any nesting the text holds is skipped
  // without recursion.
  std::vector<char> open;
  std::string name;
  for (;;) {
    const Kind kind = peek();
    if (kind == Kind::Array || kind == Kind::Object) {
      const char closer = kind == Kind::Array ? ']' : '}';
      ++i_;
      // Where `enter` would refuse the level, at the same place.
      if (limited && depth_ + static_cast<int>(open.size()) + 1 > kMaxDepth) fail_here("recursion limit exceeded");
      // An empty container is finished at once and falls through to the closing loop below, as a
      // scalar does.
      if (!closes(closer)) {
        open.push_back(closer);
        if (closer == '}') key(name);
        continue;
      }
    } else if (kind == Kind::String) {
      ++i_;
      string_body(nullptr);
    } else {
      scalar();
    }
    // After a value ends: in an object, a comma is followed by the next key, and the outer loop
    // then reads its value. A closer ends that level, and the loop moves out one level.
    for (;;) {
      if (open.empty()) return;
      const bool in_list = open.back() == ']';
      if (next(open.back(), in_list ? "EOF while parsing a list" : "EOF while parsing an object",
               in_list ? "expected `,` or `]`" : "expected `,` or `}`")) {
        if (!in_list) key(name);
        break;
      }
      open.pop_back();
    }
  }
}

// Builds a Json tree recursively, under the same depth limit as value().
Json Reader::generic() {
  const Kind kind = peek();
  switch (kind) {
    case Kind::String: ++i_; return string_body();
    case Kind::Array: {
      ++i_;
      enter();
      Json out = Json::array();
      if (!closes(']')) do
          out.push_back(generic());
        while (next(']', "EOF while parsing a list", "expected `,` or `]`"));
      --depth_;
      return out;
    }
    case Kind::Object: {
      ++i_;
      enter();
      Json out = Json::object();
      if (!closes('}')) {
        std::string name;
        do {
          key(name);
          Json member = generic();
          out[name] = std::move(member);  // of two equal keys the last is kept
        } while (next('}', "EOF while parsing an object", "expected `,` or `}`"));
      }
      --depth_;
      return out;
    }
    default: return scalar().to_json();
  }
}

namespace {

// A string's text as the writer puts it, from its decoded bytes: the short
// escapes, other control characters as \u00xx, everything else as it is.
void escaped(std::string& out, std::string_view decoded) {
  for (char c : decoded) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out += c;
    }
  }
}

// Whether a string's text (between its quotes) is already in the writer's
// form: a reader's text holds no raw control character, so only an escape
// can differ.
bool plain(std::string_view body) { return body.find('\\') == std::string_view::npos; }

}  // namespace

void Reader::pretty(std::string& out, std::size_t indent) {
  switch (peek()) {
    case Kind::String: {
      std::string_view text = raw();
      if (plain(text.substr(1, text.size() - 2))) {
        out += text;
      } else {
        Reader inner(text);
        out += '"';
        escaped(out, inner.string());
        out += '"';
      }
      return;
    }
    case Kind::Array: {
      ++i_;
      enter();
      if (closes(']')) {
        out += "[]";
      } else {
        out += '[';
        for (bool more = true; more;) {
          out += '\n';
          out.append(indent + 2, ' ');
          pretty(out, indent + 2);
          more = next(']', "EOF while parsing a list", "expected `,` or `]`");
          if (more) out += ',';
        }
        out += '\n';
        out.append(indent, ' ');
        out += ']';
      }
      --depth_;
      return;
    }
    case Kind::Object: pretty_object(out, indent); return;
    default: {
      Value v = scalar();
      // Numbers are written from their parsed values rather than copied, so "-0" comes out as "0"
      // and floats take the Json writer's form.
      switch (v.type) {
        case Value::Type::Null: out += "null"; break;
        case Value::Type::Bool: out += v.boolean ? "true" : "false"; break;
        case Value::Type::Signed: out += fmt::format_int(v.signed_).c_str(); break;
        case Value::Type::Unsigned: out += fmt::format_int(v.unsigned_).c_str(); break;
        default: out += Json(v.floating).dump(); break;
      }
    }
  }
}

// Returns a key's text between its quotes as it stands, with escapes not decoded, and leaves the
// cursor after the colon. string_body with no output only checks the string.
std::string_view Reader::key_text() {
  skip_ws();
  if (at_end()) fail_peek("EOF while parsing an object");
  if (s_[i_] != '"') fail_peek("key must be a string");
  const std::size_t begin = ++i_;
  string_body(nullptr);
  const std::size_t end = i_ - 1;
  skip_ws();
  if (at_end()) fail_peek("EOF while parsing an object");
  if (s_[i_] != ':') fail_peek("expected `:`");
  ++i_;
  return s_.substr(begin, end - begin);
}

// Entered with the cursor on '{'. The first pass needs every key plain and strictly after the one
// before, so a repeated key also sends the object down the sorting path. The cursor then returns
// to start for the writing pass.
void Reader::pretty_object(std::string& out, std::size_t indent) {
  ++i_;
  enter();
  const std::size_t start = i_;
  // Most objects come with their keys in order already (a writer of sorted
  // maps, or one key): one look over the keys finds out, and such an object
  // is written as it stands.
  bool in_order = true;
  if (!closes('}')) {
    std::string_view last;
    bool first = true;
    do {
      const std::string_view key = key_text();
      if (!plain(key) || (!first && !(last < key))) {
        in_order = false;
        break;
      }
      first = false;
      last = key;
      skip_value(false);
    } while (next('}', "EOF while parsing an object", "expected `,` or `}`"));
  }
  i_ = start;
  if (in_order) {
    if (closes('}')) {
      out += "{}";
    } else {
      out += '{';
      for (bool more = true; more;) {
        out += '\n';
        out.append(indent + 2, ' ');
        out += '"';
        out += key_text();
        out += "\": ";
        pretty(out, indent + 2);
        more = next('}', "EOF while parsing an object", "expected `,` or `}`");
        if (more) out += ',';
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
    }
    --depth_;
    return;
  }

  // Otherwise the members are found first, as places in the text (20 bytes
  // each, not a tree), and written in the order of their keys.
  struct Member {
    std::uint32_t key = 0, key_size = 0, value = 0, value_size = 0;
    bool plain = true;  // the key holds no escape: its bytes compare as its text
  };
  // Places are kept in 32 bits: every text read here is far smaller.
  if (s_.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("JSON text over 4 GiB");
  // The in-order pass takes every empty object, so at least one member is here.
  std::vector<Member> members;
  do {
    Member m;
    const std::string_view key = key_text();
    // key is the offset just past the key's opening quote; key_of widens it by one byte on each
    // side to read the quoted string again.
    m.key = static_cast<std::uint32_t>(key.data() - s_.data());
    m.key_size = static_cast<std::uint32_t>(key.size());
    m.plain = plain(key);
    skip_ws();
    m.value = static_cast<std::uint32_t>(i_);
    skip_value(false);
    m.value_size = static_cast<std::uint32_t>(i_ - m.value);
    members.push_back(m);
  } while (next('}', "EOF while parsing an object", "expected `,` or `}`"));
  const std::size_t end = i_;
  auto key_of = [&](const Member& m) -> std::string {
    Reader inner(s_.substr(m.key - 1, m.key_size + 2));
    return inner.string();
  };
  // Plain keys compare by their bytes, which are their text. Otherwise both keys are decoded, so
  // an escaped key sorts where its text would.
  auto before = [&](const Member& a, const Member& b) {
    if (a.plain && b.plain) return s_.substr(a.key, a.key_size) < s_.substr(b.key, b.key_size);
    return key_of(a) < key_of(b);
  };
  std::stable_sort(members.begin(), members.end(), before);
  // Of equal keys, the last in the text stands last after a stable sort.
  std::size_t kept = 0;
  // A member is kept only when the next key sorts strictly after it, so of a run of equal keys
  // only the last survives: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}, as generic() keeps it.
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && !before(members[k], members[k + 1])) continue;
    members[kept++] = members[k];
  }
  members.resize(kept);
  out += '{';
  bool first = true;
  for (const Member& m : members) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(indent + 2, ' ');
    out += '"';
    if (m.plain) {
      out += s_.substr(m.key, m.key_size);
    } else {
      escaped(out, key_of(m));
    }
    out += "\": ";
    // Each value is written by moving the cursor to its recorded start; end later puts the cursor
    // back after the object's '}'.
    i_ = m.value;
    pretty(out, indent + 2);
  }
  out += '\n';
  out.append(indent, ' ');
  out += '}';
  i_ = end;
  --depth_;
}

// Drops whitespace outside strings from text a Reader has accepted, keeping string contents byte
// for byte. A backslash carries the next byte with it, so an escaped quote does not end the
// string. For example, { "a b": 1 } becomes {"a b":1}.
std::string squeezed(std::string_view checked) {
  std::string out;
  out.reserve(checked.size());
  bool in_string = false;
  for (std::size_t k = 0; k < checked.size(); ++k) {
    const char c = checked[k];
    if (in_string) {
      out += c;
      if (c == '\\') out += checked[++k];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// Only whitespace may follow the value.
void Reader::end() {
  skip_ws();
  if (!at_end()) fail_peek("trailing characters");
}

// Entered with the cursor on the word's first byte, which peek already matched. A wrong byte is
// taken before the error so the error points at it: "nulx" fails at the 'x'.
void Reader::literal(std::string_view word) {
  ++i_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (at_end()) fail_here("EOF while parsing a value");
    if (s_[i_] != word[k]) {
      ++i_;
      fail_here("expected ident");
    }
    ++i_;
  }
}

// Increments before the check, so the level that makes the depth 128 is refused; every caller
// decrements depth_ when its container closes.
void Reader::enter() {
  if (++depth_ > kMaxDepth) fail_here("recursion limit exceeded");
}

bool Reader::closes(char closer) {
  skip_ws();
  if (at_end() || s_[i_] != closer) return false;
  ++i_;
  return true;
}

// Consumes the comma or the closer and returns whether another item follows. A closer straight
// after a comma, as in "[1,]", is a trailing comma.
bool Reader::next(char closer, const char* eof, const char* expected) {
  skip_ws();
  if (at_end()) fail_peek(eof);
  if (s_[i_] == closer) {
    ++i_;
    return false;
  }
  if (s_[i_] != ',') fail_peek(expected);
  ++i_;
  skip_ws();
  if (!at_end() && s_[i_] == closer) fail_peek("trailing comma");
  return true;
}

// Returns the place just after the key's closing quote, before any whitespace or the colon, for
// errors such as a duplicate field.
Position Reader::key(std::string& name) {
  skip_ws();
  if (at_end()) fail_peek("EOF while parsing an object");
  if (s_[i_] != '"') fail_peek("key must be a string");
  ++i_;
  name = string_body();
  const Position key_end = here();
  skip_ws();
  if (at_end()) fail_peek("EOF while parsing an object");
  if (s_[i_] != ':') fail_peek("expected `:`");
  ++i_;
  return key_end;
}

void Reader::array(Value& v) {
  v.type = Value::Type::Array;
  ++i_;
  enter();
  if (!closes(']')) do
      v.items.push_back(value());
    while (next(']', "EOF while parsing a list", "expected `,` or `]`"));
  --depth_;
}

void Reader::object(Value& v) {
  v.type = Value::Type::Object;
  ++i_;
  enter();
  if (!closes('}')) do {
      Member m;
      m.key_end = key(m.key);
      m.value = value();
      v.members.push_back(std::move(m));
    } while (next('}', "EOF while parsing an object", "expected `,` or `}`"));
  --depth_;
}

// Reads exactly four hex digits, in either case, advancing past each one.
std::uint32_t Reader::hex4() {
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) fail_here("EOF while parsing a string");
    char c = s_[i_++];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else fail_here("invalid escape");
    n = n * 16 + static_cast<std::uint32_t>(d);
  }
  return n;
}

std::string Reader::string_body() {
  std::string out;
  string_body(&out);
  return out;
}

// Entered just after the opening quote; leaves the cursor after the closing one. With out null the
// string is only checked, which is how skip_value and key_text use it.
void Reader::string_body(std::string* out) {
  for (;;) {
    if (at_end()) fail_here("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return;
    }
    if (c < 0x20) {
      ++i_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c == '\\') {
      ++i_;
      if (at_end()) fail_here("EOF while parsing a string");
      char e = s_[i_++];
      char plain_char = 0;
      switch (e) {
        case '"': plain_char = '"'; break;
        case '\\': plain_char = '\\'; break;
        case '/': plain_char = '/'; break;
        case 'b': plain_char = '\b'; break;
        case 'f': plain_char = '\f'; break;
        case 'n': plain_char = '\n'; break;
        case 'r': plain_char = '\r'; break;
        case 't': plain_char = '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (at_end()) fail_here("EOF while parsing a string");
              fail_here("unexpected end of hex escape");
            }
            i_ += 2;
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) unicode::append(*out, cp);
          break;
        }
        default: fail_here("invalid escape");
      }
      if (out && plain_char) *out += plain_char;
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII goes over at once.
      std::size_t run = i_ + 1;
      while (run < s_.size()) {
        const auto r = static_cast<unsigned char>(s_[run]);
        if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
        ++run;
      }
      if (out) out->append(s_.substr(i_, run - i_));
      i_ = run;
      continue;
    }
    // Non-ASCII bytes must be judged valid by unicode::decode; they are then copied undecoded.
    const unicode::Decoded d = unicode::decode(s_.substr(i_));
    if (!d.valid) {
      ++i_;
      fail_here("invalid unicode code point");
    }
    if (out) out->append(s_.substr(i_, d.length));
    i_ += d.length;
  }
}

// Checks the JSON number grammar: an optional '-', then a lone 0 or digits not starting with 0,
// then an optional '.' with digits, then an optional exponent with digits. "01", "-x" and "1." are
// all refused.
void Reader::number(Value& v) {
  std::size_t start = i_;
  bool negative = s_[i_] == '-';
  if (negative) {
    ++i_;
    if (at_end()) fail_here("EOF while parsing a value");
    if (!digit(s_[i_])) {
      ++i_;
      fail_here("invalid number");
    }
  }
  if (s_[i_] == '0') {
    ++i_;
    if (!at_end() && digit(s_[i_])) fail_peek("invalid number");
  } else {
    while (!at_end() && digit(s_[i_])) ++i_;
  }
  bool fractional = false;
  if (!at_end() && s_[i_] == '.') {
    fractional = true;
    ++i_;
    if (at_end()) fail_here("EOF while parsing a value");
    if (!digit(s_[i_])) fail_peek("invalid number");
    while (!at_end() && digit(s_[i_])) ++i_;
  }
  if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    fractional = true;
    ++i_;
    if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (at_end()) fail_here("EOF while parsing a value");
    if (!digit(s_[i_])) fail_peek("invalid number");
    while (!at_end() && digit(s_[i_])) ++i_;
  }
  std::string text(s_.substr(start, i_ - start));
  // An integer that fits comes out as Unsigned when non-negative and as Signed when negative. One
  // out of range (ERANGE) falls through to a double, so 18446744073709551616 reads as a Float.
  if (!fractional) {
    errno = 0;
    if (negative) {
      long long n = std::strtoll(text.c_str(), nullptr, 10);
      // "-0" is the whole number 0, which the writer gives back as "0": it
      // reads as the unsigned 0 that "0" reads as, so a value written and
      // read again keeps its type.
      if (errno == 0 && n == 0) {
        v.type = Value::Type::Unsigned;
        v.unsigned_ = 0;
        return;
      }
      if (errno == 0) {
        v.type = Value::Type::Signed;
        v.signed_ = n;
        return;
      }
    } else {
      unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
      if (errno == 0) {
        v.type = Value::Type::Unsigned;
        v.unsigned_ = n;
        return;
      }
    }
  }
  errno = 0;
  // Overflow to infinity is refused, while an underflow to a tiny or zero result is kept.
  double d = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(d)) fail_here("number out of range");
  v.type = Value::Type::Float;
  v.floating = d;
}

namespace {

// One tag gives "`a`", two give "`a` or `b`", and more give "one of `a`, `b`, `c`".
std::string expected_tags(std::initializer_list<std::string_view> tags) {
  std::string out;
  std::size_t k = 0;
  if (tags.size() == 0) return "there are no variants";
  if (tags.size() == 1) return fmt::format("`{}`", *tags.begin());
  if (tags.size() == 2) return fmt::format("`{}` or `{}`", *tags.begin(), *(tags.begin() + 1));
  out = "one of ";
  for (auto t : tags) {
    if (k++) out += ", ";
    out += fmt::format("`{}`", t);
  }
  return out;
}

// Whole numbers below 1e16 keep a ".0", so 3.0 is written as "3.0" rather than "3"; other values
// take fmt's shortest form.
std::string format_float(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

// A single value that fills the whole text, with whitespace allowed around it.
Value parse(std::string_view text) {
  Reader r(text);
  Value v = r.value();
  r.end();
  return v;
}

// Parses with the Json type's own reader, without exceptions, so malformed text comes back as a
// discarded value. Once a container opens too deep, every later callback returns false and a
// discarded value is returned as well.
Json from_outside(std::string_view text) {
  bool too_deep = false;
  // `depth` counts the containers open around the value; a list or object
  // that would be the 128th level stops the tree from growing any further.
  Json::parser_callback_t keep = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth >= kMaxDepth)
      too_deep = true;
    return !too_deep;
  };
  Json j = Json::parse(text, keep, /*allow_exceptions=*/false);
  if (too_deep) return Json(Json::value_t::discarded);
  return j;
}

// Strings are quoted and escaped through the Json writer, so control characters cannot break the
// message.
std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Type::Signed: return fmt::format("integer `{}`", v.signed_);
    case Value::Type::Unsigned: return fmt::format("integer `{}`", v.unsigned_);
    case Value::Type::Float: return fmt::format("floating point `{}`", format_float(v.floating));
    case Value::Type::String: return "string " + Json(v.string).dump();
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

// Both place the error at the end of the value and never return.
void invalid_type(const Value& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end);
}

void invalid_value(const Value& v, std::string_view expected) {
  fail(fmt::format("invalid value: {}, expected {}", describe(v), expected), v.end);
}

std::string as_string(const Value& v) {
  if (v.type != Value::Type::String) invalid_type(v, "a string");
  return v.string;
}

bool as_bool(const Value& v) {
  if (v.type != Value::Type::Bool) invalid_type(v, "a boolean");
  return v.boolean;
}

namespace {
// From the reader, a Signed value is always negative, so it is a wrong value rather than a wrong
// type, as is 70000 for u16; a float or a string is a wrong type.
template <class T>
T as_unsigned(const Value& v, std::string_view name) {
  if (v.type == Value::Type::Unsigned) {
    if (v.unsigned_ > std::numeric_limits<T>::max()) invalid_value(v, name);
    return static_cast<T>(v.unsigned_);
  }
  if (v.type == Value::Type::Signed) invalid_value(v, name);
  invalid_type(v, name);
}
}  // namespace

std::uint16_t as_u16(const Value& v) { return as_unsigned<std::uint16_t>(v, "u16"); }
std::uint32_t as_u32(const Value& v) { return as_unsigned<std::uint32_t>(v, "u32"); }
std::uint64_t as_u64(const Value& v) { return as_unsigned<std::uint64_t>(v, "u64"); }

// Unsigned values above the int64 maximum, such as 9223372036854775808, are refused as values.
std::int64_t as_i64(const Value& v) {
  if (v.type == Value::Type::Signed) return v.signed_;
  if (v.type == Value::Type::Unsigned) {
    if (v.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) invalid_value(v, "i64");
    return static_cast<std::int64_t>(v.unsigned_);
  }
  invalid_type(v, "i64");
}

// Integers are widened to double, which may round those beyond 2^53.
double as_f64(const Value& v) {
  switch (v.type) {
    case Value::Type::Float: return v.floating;
    case Value::Type::Signed: return static_cast<double>(v.signed_);
    case Value::Type::Unsigned: return static_cast<double>(v.unsigned_);
    default: invalid_type(v, "f64");
  }
}

std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> tags) {
  // The tag is the document's text: its control characters are escaped, so a
  // NUL ("\u0000") cannot cut the message short of its place.
  return fmt::format("unknown variant `{}`, expected {}", common::unicode::printable(found), expected_tags(tags));
}

// Returns the index of the first tag equal to the string. A non-string fails at the value's first
// byte, and an unknown string fails at its end.
std::size_t tag(const Value& v, std::initializer_list<std::string_view> tags) {
  if (v.type != Value::Type::String) fail("expected value", v.begin);
  std::size_t k = 0;
  for (auto t : tags) {
    if (t == v.string) return k;
    ++k;
  }
  fail(unknown_variant(v.string, tags), v.end);
}

// Reads the single-member object form {"tag": content}. A bare string naming a tag is a variant
// without content and is refused, since content is expected. read runs on the member's value
// before any extra members are checked, so its own errors come first.
void variant(const Value& v, std::initializer_list<std::string_view> tags, std::string_view content,
             const std::function<void(std::size_t, const Value&)>& read) {
  if (v.type == Value::Type::String) {
    for (auto t : tags)
      if (t == v.string) fail(fmt::format("invalid type: unit variant, expected {}", content), v.end);
    fail(unknown_variant(v.string, tags), v.end);
  }
  if (v.type != Value::Type::Object) fail("expected value", v.begin);
  if (v.members.empty()) fail("expected value", v.end);
  const Member& m = v.members.front();
  std::size_t k = 0;
  for (auto t : tags) {
    if (t == m.key) break;
    ++k;
  }
  if (k == tags.size()) fail(unknown_variant(m.key, tags), m.key_end);
  read(k, m.value);
  if (v.members.size() > 1) fail("expected value", m.value.end);
}

// Fields are registered with required and optional, and finish() then reads them all in one pass.
Record::Record(const Value& v, std::string expected) : v_(v) {
  if (v.type != Value::Type::Object) invalid_type(v, expected);
}

Record& Record::required(std::string key, std::function<void(const Value&)> read) {
  fields_.push_back({std::move(key), true, std::move(read)});
  return *this;
}

Record& Record::optional(std::string key, std::function<void(const Value&)> read) {
  fields_.push_back({std::move(key), false, std::move(read)});
  return *this;
}

// Walks the members in document order and hands each to the first field with its key; keys that no
// field names are ignored. A repeated key fails at that key's end. Missing required fields fail at
// the object's end, after every present field has been read.
void Record::finish() {
  for (const auto& m : v_.members) {
    for (auto& f : fields_) {
      if (f.key != m.key) continue;
      if (f.seen) fail(fmt::format("duplicate field `{}`", f.key), m.key_end);
      f.seen = true;
      f.read(m.value);
      break;
    }
  }
  for (const auto& f : fields_)
    if (f.required && !f.seen) fail(fmt::format("missing field `{}`", f.key), v_.end);
}

Fields& Fields::required(std::string key, std::function<void(Reader&)> read) {
  fields_.push_back({std::move(key), true, std::move(read)});
  return *this;
}

Fields& Fields::optional(std::string key, std::function<void(Reader&)> read) {
  fields_.push_back({std::move(key), false, std::move(read)});
  return *this;
}

// Follows the same rules as Record::finish, but over the stream: unknown members are skipped, and
// missing fields fail at the object's closing brace.
void Fields::read(Reader& r) {
  r.object(expected_, [&](std::string_view key, Position at) {
    for (auto& f : fields_) {
      if (f.key != key) continue;
      if (f.seen) fail(fmt::format("duplicate field `{}`", f.key), at);
      f.seen = true;
      f.read(r);
      return;
    }
    r.skip();
  });
  for (const auto& f : fields_)
    if (f.required && !f.seen) fail(fmt::format("missing field `{}`", f.key), r.here());
}

// Follows a path of segments from v. A segment of digits, optionally after '+', is only an array
// index: on an object it gives nullptr. Any other segment is an object key, so {"items", "+0",
// "id"} reads items[0].id. A missing step or an out-of-range index gives nullptr, and an empty
// path gives v back.
const Json* find(const Json* v, std::initializer_list<std::string_view> path) {
  for (std::string_view seg : path) {
    if (!v) return nullptr;
    std::string_view digits = seg.starts_with('+') ? seg.substr(1) : seg;
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
      v = v->is_array() && index < v->size() ? &(*v)[index] : nullptr;
    } else if (v->is_object()) {
      auto it = v->find(seg);
      v = it == v->end() ? nullptr : &*it;
    } else {
      v = nullptr;
    }
  }
  return v;
}

// The strict handler makes a string with invalid UTF-8 throw instead of being written.
std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::strict); }
std::string pretty(const OrderedJson& j) { return j.dump(2, ' ', false, OrderedJson::error_handler_t::strict); }
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::strict); }
std::string compact(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::strict); }

// Copies a tree into OrderedJson recursively, keeping the Json's sorted key order and the same
// number kinds; other types, such as discarded, become null.
OrderedJson ordered(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      // The keys come sorted and unique, so they are appended as they are: the
      // ordered map's own insertion searches for the key first, which makes a
      // large object quadratic.
      auto& keys = static_cast<OrderedJson::object_t::Container&>(out.get_ref<OrderedJson::object_t&>());
      keys.reserve(j.size());
      for (const auto& [k, v] : j.items()) keys.emplace_back(k, ordered(v));
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      out.get_ref<OrderedJson::array_t&>().reserve(j.size());
      for (const auto& v : j) out.push_back(ordered(v));
      return out;
    }
    case Json::value_t::string: return j.get_ref<const std::string&>();
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>();
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case Json::value_t::number_float: return j.get<double>();
    default: return nullptr;
  }
}

}  // namespace common::json
