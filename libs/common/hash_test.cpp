/*
 * Pins fnv1a64 to fixed results; empty input returns the offset basis unchanged.
 */
#include "common/hash.hpp"

#include <gtest/gtest.h>

namespace common_hash_test {

TEST(Fnv1a64, PublishedVectors) {
  EXPECT_EQ(common::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(common::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(common::fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Length one, so the zero byte is hashed.
  EXPECT_EQ(common::fnv1a64(std::string_view("\0", 1)), 0xaf63bd4c8601b7dfULL);
}

}  // namespace common_hash_test
