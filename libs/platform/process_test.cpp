#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>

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

#if defined(__linux__)
// Clock ticks since the boot, the unit the kernel keeps a start in.
std::uint64_t ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000u;
}
#endif

// The start time tells a process from a later one that gets the same pid: it
// stays the same while the process lives, also after it has replaced its
// image, is that of this process and not its parent's, and is gone with it.
TEST(StartTime, StaysForALifeAndGoesWithIt) {
  auto own = start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
#if defined(__linux__)
  // A start is counted in ticks of a hundredth of a second: a child forked in
  // the tick this binary started in would carry the same one, so the child is
  // started once the clock has passed that tick.
  const auto own_tick = std::stoull(own->substr(own->rfind(':') + 1));
  ASSERT_TRUE(testsupport::eventually([&] { return ticks_since_boot() > own_tick + 1; }));
#endif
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
  EXPECT_NE(own, first);
  child.kill();
  EXPECT_EQ(start_time(pid), std::nullopt) << "reaped: gone";
  EXPECT_EQ(start_time(0), std::nullopt);
  EXPECT_EQ(start_time(4294967295u), std::nullopt);
}

}  // namespace platform_process_test
}  // namespace platform
