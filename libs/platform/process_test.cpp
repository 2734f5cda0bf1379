#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child.hpp"

namespace platform {
namespace {

TEST(CommandLine, TheArgumentsAProcessWasStartedWith) {
  common::child::Command cmd{.program = "/bin/sh", .args = {"-c", "while :; do sleep 1; done", "a b", "", "ü"}};
  auto child = common::child::spawn(cmd);
  EXPECT_THAT(command_line(static_cast<std::uint32_t>(child.pid())),
              ::testing::Optional(::testing::ElementsAre("/bin/sh", "-c", "while :; do sleep 1; done", "a b", "", "ü")));
  child.kill();
  EXPECT_EQ(command_line(static_cast<std::uint32_t>(child.pid())), std::nullopt) << "reaped: gone";
  EXPECT_EQ(command_line(0), std::nullopt);
  EXPECT_EQ(command_line(4294967295u), std::nullopt);
}

}  // namespace
}  // namespace platform
