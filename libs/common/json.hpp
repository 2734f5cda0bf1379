// Strict JSON reading and the two writing styles used across virezov.
//
// `parse` reads exactly one JSON value (only whitespace may follow) into a `Value`
// tree that remembers where each value and each object key ended, so that record
// readers can report the first fault of a document with its line and column:
//   "<description> at line L column C"
// Lines count from 1; the column is the number of bytes consumed on that line,
// so a fault noticed on the first byte of a line is column 1 and end of input on
// an empty line is column 0. Nesting deeper than 127 levels is refused.
//
// `Record` reads an object field by field in document order: a known key given
// twice is "duplicate field `k`", a missing required key is "missing field `k`"
// (the first one in declared order, reported at the object's end), unknown keys
// are skipped. Value readers (`as_string`, `as_u16`, `tag`, ...) give the
// "invalid type: ..., expected ..." and "invalid value: ..." faults.
//
// Writers: `pretty` (two-space indent, no final line feed, UTF-8 unescaped) and
// `compact`. Use `Json` (sorted keys) for values built in memory and `OrderedJson`
// for records whose field order is declared.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

class Error : public std::runtime_error {
 public:
  Error(std::string description, Position at);
  const std::string& description() const { return description_; }
  Position position() const { return at_; }

 private:
  std::string description_;
  Position at_;
};

struct Member;

struct Value {
  enum class Type { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t signed_ = 0;     // Type::Signed: negative whole numbers
  std::uint64_t unsigned_ = 0;  // Type::Unsigned: non-negative whole numbers
  double floating = 0;          // Type::Float, and whole numbers beyond 64 bits
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, duplicates kept
  Position begin;               // just after the value's first byte
  Position end;                 // just after the value

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // The same value as an nlohmann tree (last duplicate wins, keys sorted).
  Json to_json() const;
};

struct Member {
  std::string key;
  Position key_end;  // just after the key's closing quote
  Value value;
};

// Parses one JSON text. Throws Error with the reader's description and position.
Value parse(std::string_view text);

// JSON that comes from outside (a service's reply, a model's answer) as a
// generic value, read as `Json::parse(text, nullptr, false)` reads it (of two
// equal keys the last is kept), except that nesting deeper than `parse`
// allows (127 levels) is refused while reading, before any tree exists: the
// value can then be copied, printed and compared without running out of
// stack. A text that does not read, or nests too deep, gives a discarded value.
Json from_outside(std::string_view text);

// "found" forms of a value for invalid-type messages: null, boolean `true`,
// integer `5`, floating point `1.5`, string "a", sequence, map.
std::string describe(const Value& v);
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
[[noreturn]] void invalid_value(const Value& v, std::string_view expected);
[[noreturn]] void fail(std::string description, Position at);

std::string as_string(const Value& v);
bool as_bool(const Value& v);
std::uint16_t as_u16(const Value& v);
std::uint32_t as_u32(const Value& v);
std::uint64_t as_u64(const Value& v);
std::int64_t as_i64(const Value& v);
double as_f64(const Value& v);
// A list read item by item; "invalid type: ..., expected a sequence" otherwise.
template <class T, class F>
std::vector<T> as_list(const Value& v, F&& read_item) {
  if (v.type != Value::Type::Array) invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) out.push_back(read_item(item));
  return out;
}
// An enumeration tag: the index of the matching tag, or "unknown variant ..."
// (the tag found with its control characters escaped as `unicode::printable`
// does); a value that is not a string is "expected value".
std::size_t tag(const Value& v, std::initializer_list<std::string_view> tags);
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> tags);

// An externally tagged union: an object with exactly one key, the tag, whose
// value is the variant's content. `read` gets the tag's index in `tags` and the
// content; its faults come first, as they stand first in the document. Faults of
// the union itself: a string naming a tag is "invalid type: unit variant,
// expected <content>"; any other string, or a key that is no tag, is "unknown
// variant ..."; a number, null, boolean, list, empty object or an object with a
// second key is "expected value".
void variant(const Value& v, std::initializer_list<std::string_view> tags, std::string_view content,
             const std::function<void(std::size_t, const Value&)>& read);

class Record {
 public:
  // `expected` names the record for a wrong type, e.g. "struct Config".
  Record(const Value& v, std::string expected);
  Record& required(std::string key, std::function<void(const Value&)> read);
  Record& optional(std::string key, std::function<void(const Value&)> read);
  // Walks the members in document order, then reports the first missing key.
  void finish();

 private:
  struct Field {
    std::string key;
    bool required;
    std::function<void(const Value&)> read;
    bool seen = false;
  };
  const Value& v_;
  std::vector<Field> fields_;
};

// The value at `path` under `root`, or nullptr when a step is missing (or
// `root` is nullptr). A segment that reads as an unsigned decimal number (a
// leading "+" allowed) indexes an array; any other segment names a key of an
// object.
const Json* find(const Json* root, std::initializer_list<std::string_view> path);
inline const Json* find(const Json& root, std::initializer_list<std::string_view> path) { return find(&root, path); }

// Pretty form: two-space indent, "key": value, "[]" for an empty list,
// UTF-8 kept as is, no line feed at the end.
std::string pretty(const Json& j);
std::string pretty(const OrderedJson& j);
std::string compact(const Json& j);
std::string compact(const OrderedJson& j);

// A generic value (keys sorted) as an OrderedJson with the same sorted key order,
// for embedding it in a record that is written in declared order.
OrderedJson ordered(const Json& j);

}  // namespace common::json
