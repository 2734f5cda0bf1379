/*
 * Tests the process helpers against real processes. parse_listener runs on sample lsof text,
 * port_listener runs with a fake lsof script placed first on PATH, and kill_tree and kill run on
 * shell children that lead their own groups. kill_tree waits through a TestClock, whose elapsed
 * time is compared with the 10 s TERM window.
 */
#include "dedivu_duze/components/process.hpp"

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_clock.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::process {
namespace components_process_test {

TEST(ParseListener, FindsTheFirstListenerOfAnLsofListing) {
  const std::string header = "COMMAND   PID  USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // The first listener wins even when a second one follows. Fields like "abc", "-7", "12x", "++15"
  // and 99999999999 are skipped until "77" is reached. 4294967295 is the largest pid accepted, and
  // 4294967296 overflows.
  const Case cases[] = {
      {header + "node    4242 me   21u  IPv4 0x1      0t0  TCP 127.0.0.1:19100 (LISTEN)\n"
                "node    4343 me   22u  IPv6 0x2      0t0  TCP [::1]:19100 (LISTEN)\n",
       4242},
      {"", std::nullopt},
      {header, std::nullopt},
      {header + "node abc me\nnode 99999999999 me\nnode - me\nnode + me\nnode -7 me\nnode 12x me\nnode 77 me\n", 77},
      {"node\t+15\tme\r\n", 15},
      {"node ++15 me\nlonely\n\n   \nnode 4294967295 me\n", 4294967295u},
      {"node 4294967296 me\n", std::nullopt},
      {"x PID\nx 8", 8},  // a last line without a line end counts
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listener(c.text), c.pid) << c.text;
}

using namespace std::chrono_literals;
using testsupport::EnvGuard;
using testsupport::TempDir;

TEST(PortListener, AsksLsofAboutThePortAtTheEndOfTheAddress) {
  TempDir dir;
  // The fake lsof appends its arguments to "asked" next to itself and always prints one listener.
  // The test therefore sees both what lsof was asked and how its answer was parsed.
  testsupport::write_file(dir / "lsof",
                          "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/asked\"\n"
                          "echo 'COMMAND PID USER'\necho 'node 4242 me 21u IPv4 TCP (LISTEN)'\n");
  std::filesystem::permissions(dir / "lsof", std::filesystem::perms::owner_all);
  EnvGuard path("PATH", dir.path().string() + ":/usr/bin:/bin");
  struct Case {
    std::string addr;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"127.0.0.1:19100", 4242},        {"[::1]:80", 4242},           {"11434", 4242},
      {"localhost:http", std::nullopt}, {"127.0.0.1:", std::nullopt}, {"127.0.0.1:1 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(port_listener(c.addr), c.pid) << c.addr;
  // Only the three addresses with all-digit ports reached lsof, in order.
  EXPECT_EQ(testsupport::read_file(dir / "asked"),
            "-nP -iTCP:19100 -sTCP:LISTEN\n-nP -iTCP:80 -sTCP:LISTEN\n-nP -iTCP:11434 -sTCP:LISTEN\n")
      << "addresses without an all-digit port run nothing";

  // With PATH pointing at a folder that has no lsof, starting it fails and port_listener returns
  // none instead of throwing.
  EnvGuard no_lsof("PATH", (dir / "empty").string());
  EXPECT_EQ(port_listener("127.0.0.1:19100"), std::nullopt);
}

TEST(KillTree, SignalsTheGroupAndWaitsThroughTheClock) {
  // Each child leads its own group and has a grandchild in it.
  auto spawn = [](const std::string& script) {
    common::child::Command cmd{.program = "/bin/sh", .args = {"-c", script}};
    return common::child::spawn(cmd);
  };
  testsupport::TestClock clock(testsupport::TestClock::Mode::Scaled);
  {
    // "sleep 30 & wait" leaves a grandchild in the shell's group. The reaper thread collects the
    // shell; without it, the dead shell would stay a zombie that kill(pid, 0) still finds, and
    // gone would never return true.
    auto child = spawn("sleep 30 & wait");
    std::thread reaper([&] { child.wait(); });
    auto pid = static_cast<std::uint32_t>(child.pid());
    auto before = clock.steady();
    kill_tree(pid, clock);
    EXPECT_LT(clock.steady() - before, 10s) << "ended by TERM";
    reaper.join();
    EXPECT_FALSE(alive(pid));
  }
  {
    // Ignores TERM: killed after the full wait.
    common::child::Command cmd{.program = "/bin/sh",
                               .args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}};
    cmd.out = common::child::Stdio::Pipe;
    auto child = common::child::spawn(cmd);
    auto out = child.take_stdout();
    char ch = 0;
    ASSERT_EQ(common::io::read_some(out.get(), &ch, 1), 1);  // the trap is set
    std::optional<common::child::Exit> exit;
    std::thread reaper([&] { exit = child.wait(); });
    auto before = clock.steady();
    kill_tree(static_cast<std::uint32_t>(child.pid()), clock);
    reaper.join();
    // At least the full 10 s TERM window passed on the clock, and the wait status shows that
    // SIGKILL ended the shell.
    EXPECT_GE(clock.steady() - before, 10s);
    EXPECT_EQ(exit->signal, SIGKILL);
  }
  EXPECT_FALSE(kill(0, 0, false)) << "0 would be this program's own group";
  // The largest uint32 exceeds INT_MAX, so it is refused before any signal is sent, both for a
  // group and through alive.
  EXPECT_FALSE(kill(4294967295u, 0, true));
  EXPECT_FALSE(alive(4294967295u));
}

}  // namespace components_process_test
}  // namespace dedivu_duze::process
