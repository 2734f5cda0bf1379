#include <gtest/gtest.h>

#include "common/text.hpp"

namespace common::text {
namespace {

TEST(TrimTest, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  слово \n", "слово"},
      {"a b", "a b"},
      {"\u00a0\u2003да\u3000\u2029", "да"},
      {"\u0085x\u202f", "x"},
      // Not white space: zero-width space, a lone continuation byte, a cut sequence.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\x80 x \x80", "\x80 x \x80"},
      {" x \xe3\x80", "x \xe3\x80"},
      {"\xe3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim(c.in), c.out);
  }
}

}  // namespace
}  // namespace common::text
