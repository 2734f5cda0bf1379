/*
 * Tests the Snapshots shelf from Snapshots::make(): put stores a JSON document under a name and
 * get returns a copy, or null when nothing is stored. The tests cover later puts replacing earlier
 * ones, absent and empty names, case, putting null, member order, readers' copies, and three
 * readers racing one publisher.
 */
#include "duvovo_zazi/snapshots/snapshots.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace duvovo_zazi::channel {
namespace snapshots_test {

using Json = common::json::Json;

TEST(Snapshots, LastPutWinsAndAbsentIsNull) {
  auto shelf = Snapshots::make();
  // An empty name reads as just another absent name, not as an error.
  EXPECT_TRUE(shelf->get("jobs").is_null());
  EXPECT_TRUE(shelf->get("").is_null());

  shelf->put("jobs", Json::array({1}));
  shelf->put("jobs", Json::array({1, 2}));
  shelf->put("машина", {{"cpu", 12}});
  EXPECT_EQ(Json(shelf->get("jobs")), Json::array({1, 2}));
  EXPECT_EQ(Json(shelf->get("машина")), (Json{{"cpu", 12}}));
  EXPECT_TRUE(shelf->get("Jobs").is_null());  // names are case-sensitive

  // Putting null reads back the same as a name that was never put.
  shelf->put("jobs", nullptr);
  EXPECT_TRUE(shelf->get("jobs").is_null());
}

// A document goes out as its publisher ordered it; one built with sorted keys
// stays sorted.
TEST(Snapshots, MembersKeepTheOrderTheyWerePutIn) {
  auto shelf = Snapshots::make();
  shelf->put("spend", common::json::OrderedJson{{"name", "fal"}, {"usd", 1.5}, {"times", 2}});
  // Built as Json rather than OrderedJson, so the expected text below has its keys sorted at both
  // levels.
  shelf->put("машина", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
  EXPECT_EQ(common::json::compact(shelf->get("spend")), R"({"name":"fal","usd":1.5,"times":2})");
  EXPECT_EQ(common::json::compact(shelf->get("машина")), R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(Snapshots, ReadersKeepTheirCopy) {
  auto shelf = Snapshots::make();
  shelf->put("components", {{"ollama", "running"}});
  Json mine = shelf->get("components");
  shelf->put("components", {{"ollama", "stopped"}});
  EXPECT_EQ(mine, (Json{{"ollama", "running"}}));
  mine["ollama"] = "changed by the reader";
  EXPECT_EQ(Json(shelf->get("components")), (Json{{"ollama", "stopped"}}));
}

// Readers racing a publisher only ever see whole documents.
TEST(Snapshots, ConcurrentReadersSeeWholeDocuments) {
  auto shelf = Snapshots::make();
  auto doc = [](int n) {
    // Each document carries n and n % 50 copies of n, so a reader can rebuild the expected
    // document from its own "n": n = 53 gives three items of 53.
    return Json{{"n", n}, {"items", Json(std::vector<int>(static_cast<std::size_t>(n % 50), n))}};
  };
  shelf->put("logs", doc(0));
  std::thread publisher([&] {
    for (int n = 1; n <= 2000; ++n) shelf->put("logs", doc(n));
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        Json got = shelf->get("logs");
        // A document mixing two puts would differ from the one rebuilt from its own "n".
        if (got != doc(got["n"].get<int>())) ++torn;
      }
    });
  publisher.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // The last put was doc(2000), whose item list is empty since 2000 % 50 is 0.
  EXPECT_EQ(Json(shelf->get("logs")), doc(2000));
}

}  // namespace snapshots_test
}  // namespace duvovo_zazi::channel
