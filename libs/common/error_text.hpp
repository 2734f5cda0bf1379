// The result of a step that either works or says why it did not: nothing when
// it worked, else the error text for a person (a probe's failure, a refused
// send, a spending ceiling's refusal). A result that is dropped unread is a
// compile-time warning, so an error cannot be lost by forgetting to look.
//
// It reads as an optional text: `if (auto error = step()) use(*error);`.
// A text that is a value (a name, an answer) stays a std::optional<std::string>.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class [[nodiscard]] ErrorText {
 public:
  ErrorText() = default;
  ErrorText(std::nullopt_t) {}
  ErrorText(std::string text) : text_(std::move(text)) {}
  ErrorText(const char* text) : text_(text) {}
  ErrorText(std::optional<std::string> text) : text_(std::move(text)) {}

  explicit operator bool() const { return text_.has_value(); }
  bool has_value() const { return text_.has_value(); }
  const std::string& operator*() const& { return *text_; }
  std::string& operator*() & { return *text_; }
  std::string&& operator*() && { return *std::move(text_); }
  const std::string* operator->() const { return &*text_; }
  const std::string& value() const& { return text_.value(); }
  std::string value_or(std::string other) const { return text_.value_or(std::move(other)); }
  // As an optional text, for records that keep one.
  const std::optional<std::string>& optional() const& { return text_; }
  std::optional<std::string> optional() && { return std::move(text_); }

  // Two results are equal when both worked or both failed with one text.
  // Each kind of right-hand side has an exact overload of its own: without
  // them std::optional's mixed comparison (a template, taken over a
  // conversion) would answer "unequal" for two results that both worked.
  friend bool operator==(const ErrorText&, const ErrorText&) = default;
  friend bool operator==(const ErrorText& a, const std::optional<std::string>& b) { return a.text_ == b; }
  friend bool operator==(const ErrorText& a, std::nullopt_t) { return !a.text_; }
  friend bool operator==(const ErrorText& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const ErrorText& a, std::string_view b) { return a.text_ && *a.text_ == b; }
  friend bool operator==(const ErrorText& a, const char* b) { return a == std::string_view(b); }

 private:
  std::optional<std::string> text_;
};

// For test output: "no error" or the text.
void PrintTo(const ErrorText& error, std::ostream* out);

}  // namespace common
