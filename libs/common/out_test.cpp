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

}  // namespace
}  // namespace common::out
