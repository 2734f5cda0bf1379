#include "common/files.hpp"

#include <gtest/gtest.h>

namespace common::files {
namespace {

TEST(FilesDisplay, IllFormedSequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain/путь.json", "plain/путь.json"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                      // a cut 3-byte sequence is one subpart
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong lead: every byte on its own
      {"\xED\xA0\x80", r + r + r},          // a surrogate is never well formed
      {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(display(fs::path(c.in)), c.want) << c.in;
  EXPECT_EQ(display(fs::path("dir/\xFF.json")), "dir/" + r + ".json");
}

}  // namespace
}  // namespace common::files
