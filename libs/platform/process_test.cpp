#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/child.hpp"
#include "common/fd.hpp"

namespace platform {
namespace {

TEST(CommandLine, TheArgumentsAProcessWasStartedWith) {
  common::child::Command cmd{.program = "/bin/sh",
                             .args = {"-c", "echo up; while :; do sleep 1; done", "a b", "", "ü"},
                             .out = common::child::Stdio::Pipe};
  auto child = common::child::spawn(cmd);
  // Until the child has replaced its image its command line is the parent's (or
  // empty): the shell's first line says it runs.
  auto out = child.take_stdout();
  char c = 0;
  ASSERT_EQ(common::io::read_some(out.get(), &c, 1), 1);
  EXPECT_THAT(command_line(static_cast<std::uint32_t>(child.pid())),
              ::testing::Optional(
                  ::testing::ElementsAre("/bin/sh", "-c", "echo up; while :; do sleep 1; done", "a b", "", "ü")));
  child.kill();
  EXPECT_EQ(command_line(static_cast<std::uint32_t>(child.pid())), std::nullopt) << "reaped: gone";
  EXPECT_EQ(command_line(0), std::nullopt);
  EXPECT_EQ(command_line(4294967295u), std::nullopt);
}

}  // namespace
}  // namespace platform
