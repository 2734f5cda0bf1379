#include "common/broadcast.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace common_broadcast_test {

// Receivers come and go with nothing ever sent (connections that never see
// an answer): the list must not keep an entry for each one that went.
TEST(Broadcast, ReceiversThatGoLeaveTheListWithoutASend) {
  struct Case {
    const char* name;
    bool close_first;  // closed and then dropped, or only dropped
  };
  for (const Case& c : {Case{"dropped", false}, Case{"closed and dropped", true}}) {
    SCOPED_TRACE(c.name);
    Broadcast<int> b(4);
    std::vector<std::shared_ptr<Broadcast<int>::Receiver>> kept;
    for (int i = 0; i < 20000; ++i) {
      auto r = b.subscribe();
      if (i % 200 == 0) {
        kept.push_back(std::move(r));
      } else if (c.close_first) {
        r->close();
      }
    }
    EXPECT_EQ(b.subscribed(), kept.size());
    EXPECT_LE(b.held(), 2 * kept.size() + 16) << "entries of gone receivers are swept as new ones come";

    // A receiver closed but still held by its owner counts as gone too.
    kept.back()->close();
    EXPECT_EQ(b.subscribed(), kept.size() - 1);

    // The live ones still get every value.
    EXPECT_TRUE(b.send(7));
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
      auto v = kept[i]->try_next();
      ASSERT_TRUE(v) << i;
      EXPECT_EQ(*v, 7);
    }
    EXPECT_FALSE(kept.back()->try_next());
    EXPECT_EQ(b.held(), kept.size() - 1) << "a send sweeps as well";
  }
}

}  // namespace common_broadcast_test
}  // namespace common
