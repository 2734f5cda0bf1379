#include "common/out.hpp"

#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace common::out {
namespace common_out_test {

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
      // Outside text in a message (a scenario's title, a service's reply) has
      // its control characters escaped; the message's own lines stay lines.
      {{"ролик «\x1b[2J\x7f» уже снят\n— и\tвсё", "ответ:\r\x07\xC2\x9B"},
       "Error: ролик «\\u{1b}[2J\\u{7f}» уже снят\n— и\\tвсё\n\nCaused by:\n    ответ:\\r\\u{7}\\u{9b}"},
  };
  for (const auto& row : rows) EXPECT_EQ(report_of(chain(row.chain)), row.report);
}

// A network library error shows the system's message, not where in the
// library it was raised.
TEST(ErrorReport, SystemErrorsOfTheNetworkLibraryWithoutTheirSourceLocation) {
  static constexpr boost::source_location at = BOOST_CURRENT_LOCATION;
  const boost::system::error_code ec(EADDRINUSE, boost::system::system_category(), &at);
  try {
    try {
      throw boost::system::system_error(ec, "bind");
    } catch (const std::exception&) {
      std::throw_with_nested(std::runtime_error("порт 19200 не открылся"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(error_report(e), "Error: порт 19200 не открылся\n\nCaused by:\n    Address already in use");
  }
  try {
    throw boost::system::system_error(ec, "bind");
  } catch (const std::exception& e) {
    EXPECT_THAT(std::string(e.what()), testing::HasSubstr(" at "));
    EXPECT_EQ(message(e), "Address already in use");
  }
}

}  // namespace common_out_test
}  // namespace common::out
