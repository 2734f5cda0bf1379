/*
 * Checks that two standard statuses return their reason phrases and that the nonstandard 499
 * returns an empty one.
 */
#include "dedivu_duze/settings/reason_phrase.hpp"

#include <gtest/gtest.h>

namespace dedivu_duze::net {
namespace settings_reason_phrase_test {

TEST(ReasonPhrase, KnownStatusesHaveTheirPhraseOthersNone) {
  const std::pair<long, std::string_view> cases[] = {
      {503, "Service Unavailable"},
      {204, "No Content"},
      {499, ""},
  };
  // Streaming the status labels any failure with the code that caused it.
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace settings_reason_phrase_test
}  // namespace dedivu_duze::net
