#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/child.hpp"
#include "common/fd.hpp"
#include "support/testsupport.hpp"

namespace platform {
namespace platform_process_test {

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

// The start time tells a process from a later one that gets the same pid: it
// stays the same while the process lives, also after it has replaced its
// image, is that of this process and not its parent's, and is gone with it.
TEST(StartTime, StaysForALifeAndGoesWithIt) {
  common::child::Command cmd{
      .program = "/bin/sh", .args = {"-c", "echo up; exec sleep 600"}, .out = common::child::Stdio::Pipe};
  auto child = common::child::spawn(cmd);
  auto out = child.take_stdout();
  char c = 0;
  ASSERT_EQ(common::io::read_some(out.get(), &c, 1), 1);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  auto first = start_time(pid);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  // After the exec to sleep: the same process, the same start.
  ASSERT_TRUE(testsupport::eventually([&] {
    return command_line(pid) == std::optional<std::vector<std::string>>({"sleep", "600"});
  }));
  EXPECT_EQ(start_time(pid), first);
  auto own = start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_NE(own, first);
  child.kill();
  EXPECT_EQ(start_time(pid), std::nullopt) << "reaped: gone";
  EXPECT_EQ(start_time(0), std::nullopt);
  EXPECT_EQ(start_time(4294967295u), std::nullopt);
}

}  // namespace platform_process_test
}  // namespace platform
