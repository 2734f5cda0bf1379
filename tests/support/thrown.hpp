// What a call throws, for tests of error texts and kinds.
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

// The exception of type `E` that `call` throws, or std::nullopt when it
// returns; an exception of another type goes on to the test.
template <class E, class F>
std::optional<E> caught(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace testsupport
