#include "common/out.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace common::out {
namespace {

// Builds an error wrapping `causes` (outermost first) the way handlers add context.
std::exception_ptr chain(std::vector<std::string> messages) {
  std::exception_ptr inner;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    try {
      if (!inner) throw std::runtime_error(*it);
      try {
        std::rethrow_exception(inner);
      } catch (...) {
        std::throw_with_nested(std::runtime_error(*it));
      }
    } catch (...) {
      inner = std::current_exception();
    }
  }
  return inner;
}

std::string report_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    EXPECT_EQ(message(e), *std::vector<std::string>{e.what()}.begin());
    return error_report(e);
  }
}

TEST(ErrorReport, MessageThenCausesOnePerIndentedLineNumberedWhenSeveral) {
  struct Row {
    std::vector<std::string> chain;
    std::string report;
  };
  const Row rows[] = {
      {{"нет ключа fal — снимать нечем"}, "Error: нет ключа fal — снимать нечем"},
      {{"сервис не поднялся", "порт занят"}, "Error: сервис не поднялся\n\nCaused by:\n    порт занят"},
      {{"a", "b", "c"}, "Error: a\n\nCaused by:\n    0: b\n    1: c"},
  };
  for (const auto& row : rows) EXPECT_EQ(report_of(chain(row.chain)), row.report);
}

TEST(Printable, ControlCharactersAreEscapedAndTheRestKept) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"a1-задача", "a1-задача"},
      {"x\nнечем обработать: y", "x\\nнечем обработать: y"},
      {"\r\t", "\\r\\t"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"\x7f", "\\u{7f}"},
      {"\xC2\x85", "\\u{85}"},  // NEL, a C1 control
      {"\xC2\xA0", "\xC2\xA0"},  // a no-break space is no control
  };
  for (const auto& row : rows) EXPECT_EQ(printable(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace common::out
