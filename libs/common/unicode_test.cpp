#include "common/unicode.hpp"
#include "common/unicode_case.hpp"

#include <gtest/gtest.h>

namespace common::unicode {
namespace common_unicode_test {

TEST(Unicode, AlphanumericFollowsTheUnicodeProperties) {
  struct Case {
    char32_t c;
    bool alnum;
  };
  const Case cases[] = {
      {U'a', true},  {U'Z', true},      {U'0', true},    {U'я', true},
      {U'Ё', true},  {U'ß', true},      {U'日', true},   {U'٣', true},
      {U'²', true},  {U'½', true},      {U'Ⅻ', true},    {0x093E, true},  // a Devanagari vowel sign is alphabetic
      {U' ', false}, {U'_', false},     {U'-', false},   {U'/', false},
      {U'.', false}, {U'«', false},     {0x0301, false},  // a combining accent is not
      {U'😀', false}, {0x10FFFF, false}, {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(alphanumeric(c.c), c.alnum) << std::hex << static_cast<unsigned>(c.c);
}

TEST(Unicode, LossyReplacesEachMaximalInvalidPartOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"страница", "страница"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xF0\x9F\x98", r},  // a cut-off four-byte sequence
      {"\xF0\x9F\x98"
       "a",
       r + "a"},
      {"\xE0\x80", r + r},                  // overlong: the lead alone, then a stray byte
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC3", r},
      {"😀", "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.in), c.out) << c.in;
}

TEST(Unicode, ValidityAndDebugQuoting) {
  for (std::string_view good : {"", "plain", "путь", "\xF0\x9F\x98\x80"}) EXPECT_TRUE(valid(good)) << good;
  for (std::string_view bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
    EXPECT_FALSE(valid(bad)) << bad;
  EXPECT_EQ(debug_quoted(std::string("\t\r\0\x01\x7f\x1b", 6)), R"("\t\r\0\u{1}\u{7f}\u{1b}")");
  EXPECT_EQ(debug_quoted("say \"hi\"\\\n"), R"("say \"hi\"\\\n")");
  EXPECT_EQ(debug_quoted("bad\xff"), "\"bad\xEF\xBF\xBD\"");
}

TEST(Unicode, PrintableEscapesControlCharactersAndKeepsTheRest) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"a1-задача \"в\" \\", "a1-задача \"в\" \\"},
      {"x\nнечем обработать: y", "x\\nнечем обработать: y"},
      {"\r\t", "\\r\\t"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x7f", "\\u{7f}"},
      {"\xC2\x85", "\\u{85}"},   // NEL, a C1 control
      {"\xC2\xA0", "\xC2\xA0"},  // a no-break space is no control
  };
  for (const auto& row : rows) EXPECT_EQ(printable(row.in), row.out) << row.in;
  // A text of several lines keeps its line feeds and nothing else.
  EXPECT_EQ(printable_lines(std::string("a\nb\r\n\x1b[2J\0\xC2\x85", 12)), "a\nb\\r\n\\u{1b}[2J\\0\\u{85}");
}

TEST(Unicode, PaddingCountsCharacters) {
  EXPECT_EQ(length("отчёт"), 5u);
  EXPECT_EQ(pad_right("отчёт", 8), "отчёт   ");
  EXPECT_EQ(pad_right("abc", 2), "abc");
  EXPECT_EQ(pad_right("", 3), "   ");
  EXPECT_EQ(length("a\xFF"), 2u);
}

TEST(Unicode, TrimDropsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\n", "x"},
      {"\xC2\xA0\xE3\x80\x80ключ\xE2\x80\x83", "ключ"},            // no-break, ideographic and em spaces
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // a zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is a byte-order mark
      {" \xFF ", "\xFF"},                                          // invalid bytes stay
      {" \xC2", "\xC2"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Unicode, WordsAreRunsBetweenWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t words;
  };
  const Case cases[] = {
      {"", 0},
      {" \t\n ", 0},
      {"\xC2\xA0\xE3\x80\x80", 0},
      {"a b", 2},
      {" a  b ", 2},
      {"она\xE2\x80\x83открыла\xC2\xA0дверь", 3},  // em and no-break spaces part words
      {"a\xE2\x80\x8B"
       "b \xEF\xBB\xBF",
       2},               // zero-width space and a mark do not
      {"\xFF \xC2", 2},  // invalid bytes are not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(words(c.text), c.words) << c.text;
    EXPECT_EQ(blank(c.text), c.words == 0) << c.text;
  }
}

}  // namespace common_unicode_test
}  // namespace common::unicode

TEST(Unicode, LowerCasesLatinGreekAndCyrillic) {
  EXPECT_EQ(common::unicode::lower("ХОЧУ Ёжика, ÄÖ Ω Ł camera 5"), "хочу ёжика, äö ω ł camera 5");
  EXPECT_EQ(common::unicode::lower("ЇЎ ß İ \xFF"), "їў ß İ \xFF");
}
