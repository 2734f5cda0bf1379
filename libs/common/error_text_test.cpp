#include "common/error_text.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace common {
namespace common_error_text_test {

using Opt = std::optional<std::string>;

// Results are compared in tests against whatever the expected column holds: an
// optional text, std::nullopt, a string or a literal, on either side and with
// != as well as ==. Two results that both worked must be equal whatever the
// other side's type.
TEST(ErrorText, ComparesWithEveryFormOfAnOptionalText) {
  struct Case {
    ErrorText result;
    Opt expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},           {std::nullopt, std::nullopt},  {"порт занят", std::nullopt}, {{}, "порт занят"},
      {"порт занят", "порт занят"}, {"порт занят", "порт закрыт"}, {"", std::nullopt},           {"", ""},
  };
  for (const auto& c : cases) {
    const bool same = c.result.optional() == c.expected;
    SCOPED_TRACE(c.expected.value_or("(nothing)"));
    EXPECT_EQ(c.result == c.expected, same);
    EXPECT_EQ(c.expected == c.result, same);
    EXPECT_EQ(c.result != c.expected, !same);
    EXPECT_EQ(c.expected != c.result, !same);
    EXPECT_EQ(c.result == ErrorText(c.expected), same);
    EXPECT_EQ(c.result == std::nullopt, !c.result.has_value());
    EXPECT_EQ(std::nullopt != c.result, c.result.has_value());
    if (c.expected) {
      const std::string& text = *c.expected;
      EXPECT_EQ(c.result == text, same);
      EXPECT_EQ(text == c.result, same);
      EXPECT_EQ(c.result == text.c_str(), same);
      EXPECT_EQ(c.result != std::string_view(text), !same);
    }
  }
}

TEST(ErrorText, ReadsAsAnOptionalText) {
  ErrorText fine;
  EXPECT_FALSE(fine);
  EXPECT_EQ(fine.value_or("ok"), "ok");
  ErrorText failed = std::string("нет такого компонента: x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->size(), std::string("нет такого компонента: x").size());
  EXPECT_EQ(std::move(failed).optional(), Opt("нет такого компонента: x"));
}

}  // namespace common_error_text_test
}  // namespace common
