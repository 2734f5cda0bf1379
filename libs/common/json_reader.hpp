// Pull reading: a record reader walks the text itself, value by value, on the
// same strict reader as `parse` (which builds its tree with it). The first
// fault in reading order is the one reported, whatever its kind: a type fault
// early in a text is not hidden by the text being cut off later. A value under
// a key the record does not define is skipped without being built, checked for
// syntax but not counted against the depth limit and without recursion, so any
// nesting there is harmless.
//
// Faults are common::json::Error with the descriptions and places of `parse`.
// A Reader is a cursor over one text, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace common::json {

// Pull reading of one text. Every call skips JSON white space (space, tab, line
// feed, carriage return: nothing else, not even a byte-order mark) before its
// value. A fault throws Error; a value of the wrong type is refused where the
// reader stopped: after a scalar (which is read to be named), after the
// opening bracket of a list or an object. Lists and objects opened through the
// reader count against the depth limit (127 open at once); `skip` does not.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  enum class Kind { Null, Bool, Number, String, Array, Object };
  // The kind of the next value, by its first byte; "EOF while parsing a
  // value" at the end of the text, "expected value" on a byte no value
  // begins with.
  Kind peek();
  // Takes a null when one comes next.
  bool null();
  std::string string();
  bool boolean();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int64_t i64();
  // An enumeration written as one of `tags`: the index of the match,
  // "unknown variant ..." for another string, "expected value" for any other
  // value (an object included).
  std::size_t tag(std::initializer_list<std::string_view> tags);
  // A list: `item` reads each item from this reader. `expected` names the
  // list for a value of another type.
  void list(const std::function<void(Reader&)>& item, std::string_view expected = "a sequence");
  // An object: `member` gets each key, in document order, with the place just
  // after the key, and must read or skip its value.
  void object(std::string_view expected, const std::function<void(std::string_view, Position)>& member);
  // Any value, checked for syntax and thrown away, at any depth.
  void skip();
  // Any value as a tree (within the depth limit).
  Value value();
  // Any value as a generic value, built straight from the text as `value()`
  // and `Value::to_json` would build it, without the tree between them.
  Json generic();
  // Any value, checked as `value()` checks it (syntax, UTF-8, the depth
  // limit) without being built: the bytes it stands in.
  std::string_view raw();
  // The next value in the form `pretty` gives its generic value (keys sorted,
  // the last of two equal keys kept, numbers and strings as the writer puts
  // them), each line after the first indented by `indent` more spaces,
  // appended to `out`. Meant for a text `raw` has read: its faults are
  // reported, but only where rendering meets them.
  void pretty(std::string& out, std::size_t indent = 0);
  // The end of a document: only white space may follow.
  void end();
  // Refuses the next value as not being `expected` (reading it as far as
  // naming it needs).
  [[noreturn]] void invalid_type(std::string_view expected);
  // Where the reader stands.
  Position here() const { return pos_of(i_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  // Line bookkeeping advances with the reader, so positions cost nothing extra.
  mutable std::size_t scanned_ = 0, line_ = 1, line_start_ = 0;

  Position pos_of(std::size_t index) const;
  Position peek_pos() const;
  [[noreturn]] void fail_here(const char* what) const;
  [[noreturn]] void fail_peek(const char* what) const;
  void skip_ws();
  bool at_end() const { return i_ >= s_.size(); }
  Value scalar();
  void literal(std::string_view word);
  void enter();
  // Takes `closer` when it comes next (an empty list or object).
  bool closes(char closer);
  // After an item: true on a comma (another item follows), false on `closer`.
  bool next(char closer, const char* eof, const char* expected);
  // A member's key and its colon; the place just after the key.
  Position key(std::string& name);
  std::uint32_t hex4();
  // After the opening quote: the string's text decoded into `out`, or only
  // checked when `out` is nullptr.
  void string_body(std::string* out);
  std::string string_body();
  // `skip`, with the depth limit counted from here when `limited`.
  void skip_value(bool limited);
  void pretty_object(std::string& out, std::size_t indent);
  // A member's key and its colon, as the key stands between its quotes.
  std::string_view key_text();
  void number(Value& v);
  void array(Value& v);
  void object(Value& v);
};

// A record read from a Reader field by field in document order, with the
// faults of `Record`: a defined key given twice is refused at its second
// occurrence, a key the record does not define is skipped, and after the
// closing brace the first required key missing in declared order is refused.
class Fields {
 public:
  // `expected` names the record for a wrong type, e.g. "struct Shot".
  explicit Fields(std::string expected) : expected_(std::move(expected)) {}
  Fields& required(std::string key, std::function<void(Reader&)> read);
  Fields& optional(std::string key, std::function<void(Reader&)> read);
  void read(Reader& r);

 private:
  struct Field {
    std::string key;
    bool required;
    std::function<void(Reader&)> read;
    bool seen = false;
  };
  std::string expected_;
  std::vector<Field> fields_;
};

// A text that `Reader::raw` has read, with the white space between its
// tokens dropped (strings are left as they are).
std::string squeezed(std::string_view checked);

// One whole document read by `read(Reader&)`, which returns its value; only
// white space may follow it.
template <class F>
auto read_document(std::string_view text, F&& read) {
  Reader r(text);
  auto v = read(r);
  r.end();
  return v;
}

}  // namespace common::json
