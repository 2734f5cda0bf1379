// The text of what a call throws, for tests of error texts.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace testsupport {

// The text of the exception that `call` throws, or std::nullopt when it
// returns: `EXPECT_EQ(thrown([&] { ... }), "the message")`.
template <class F>
std::optional<std::string> thrown(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

}  // namespace testsupport
