/*
 * Checks every status kind against its compact JSON and its debug text in one table. It then
 * checks that equality looks at the reason as well as the kind.
 */
#include "dedivu_duze/components/status.hpp"

#include <gtest/gtest.h>

namespace dedivu_duze::supervisor {
namespace components_status_test {

TEST(Status, WireFormAndDebugText) {
  struct Case {
    Status status;
    const char* wire;
    const char* debug;
  };
  // The expected wire texts list reason before state. The Russian Failed case shows quotes, a
  // newline and a backslash escaped the same way in both forms, while non-ASCII text passes
  // unchanged. An empty reason is still written.
  const Case cases[] = {
      {Status::not_installed(), R"({"state":"not-installed"})", "NotInstalled"},
      {Status::installing(), R"({"state":"installing"})", "Installing"},
      {Status::ready(), R"({"state":"ready"})", "Ready"},
      {Status::stopped(), R"({"state":"stopped"})", "Stopped"},
      {Status::starting(), R"({"state":"starting"})", "Starting"},
      {Status::running(), R"({"state":"running"})", "Running"},
      {Status::unhealthy("HTTP 404"), R"({"reason":"HTTP 404","state":"unhealthy"})",
       R"(Unhealthy { reason: "HTTP 404" })"},
      {Status::failed("порт 19100 занят \"чужим\"\n\\"),
       R"({"reason":"порт 19100 занят \"чужим\"\n\\","state":"failed"})",
       R"(Failed { reason: "порт 19100 занят \"чужим\"\n\\" })"},
      {Status::failed(""), R"({"reason":"","state":"failed"})", R"(Failed { reason: "" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::json::compact(c.status.to_json()), c.wire);
    EXPECT_EQ(c.status.debug(), c.debug);
  }
  // Equality is the defaulted member-wise comparison, so two Failed statuses with different
  // reasons differ.
  EXPECT_NE(Status::failed("a"), Status::failed("b"));
  EXPECT_EQ(Status::stopped(), Status::stopped());
}

}  // namespace components_status_test
}  // namespace dedivu_duze::supervisor
