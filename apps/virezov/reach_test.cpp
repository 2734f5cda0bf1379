// The reel side's record of what it reaches is the context's, piece by piece.
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "common/clock.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"

namespace virezov_reach_test {

// Each service address and folder gets a distinct value, so every expectation below can tell which
// context field it was taken from.
TEST(Reach, EveryPieceComesFromTheContext) {
  testsupport::TempDir dir;
  common::ManualClock clock;
  auto context = dedivu_duze::context::Context::under(dir.path(), clock);
  context.services.fal_queue = "http://127.0.0.1:7001";
  context.services.elevenlabs = "http://127.0.0.1:7002";
  context.services.telegram = "http://127.0.0.1:7003";
  context.paths.tools_runtime = dir / "runtime-of-tools";
  context.paths.local_app_data = dir / "appdata";

  const auto reach = virezov::среда(context);
  EXPECT_EQ(reach.fal.base, "http://127.0.0.1:7001");
  EXPECT_EQ(reach.fal.state, context.paths.state);
  // Clocks are compared by address: the reach points at the context's own clock, not at a copy of
  // it.
  EXPECT_EQ(reach.fal.clock, &clock);
  EXPECT_EQ(reach.elevenlabs, "http://127.0.0.1:7002");
  EXPECT_EQ(reach.clock, &clock);
  EXPECT_EQ(reach.state, context.paths.state);
  EXPECT_EQ(reach.places.runtime, dir / "runtime-of-tools");
  EXPECT_EQ(reach.places.local_app_data, dir / "appdata");
  // The client is only checked for being set, through its conversion to bool.
  EXPECT_TRUE(static_cast<bool>(reach.client));
}

}  // namespace virezov_reach_test
