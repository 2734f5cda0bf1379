/*
 * Checks the /proc/meminfo parser on fixed texts, then checks on the live system that the process
 * list shows this test binary and leaves out kernel threads, and that a full sample and the
 * free-space query give plausible figures.
 */
#include "platform/machine.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace platform::machine {
namespace platform_machine_test {

TEST(Machine, Meminfo) {
  constexpr std::string_view text =
      "MemTotal:       32768000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:   20000000 kB\n"
      "Inactive:        9000000 kB\n"
      "SwapTotal:       4000000 kB\n"
      "SwapFree:        3000000 kB\n"
      "Zswap:             51200 kB\n"
      "HugePages_Total:       0\n";
  // Figures in kB come back in bytes, and swap used is SwapTotal minus SwapFree: 4000000 − 3000000
  // = 1000000 kB, times 1024.
  auto m = parse_meminfo(text);
  EXPECT_EQ(m.total, 32768000ull * 1024);
  EXPECT_EQ(m.available, 20000000ull * 1024);
  EXPECT_EQ(m.swap_used, 1000000ull * 1024);
  EXPECT_EQ(m.compressed, 51200ull * 1024);

  // An old kernel without MemAvailable: free plus inactive; no swap, no zswap.
  m = parse_meminfo("MemTotal: 100 kB\nMemFree: 10 kB\nInactive: 5 kB\n");
  EXPECT_EQ(m.available, 15u * 1024);
  EXPECT_EQ(m.swap_used, 0u);
  EXPECT_EQ(m.compressed, 0u);

  // A MemTotal line that is missing or not a number leaves `total` empty rather than 0.
  EXPECT_EQ(parse_meminfo("MemFree: 10 kB\n").total, std::nullopt);
  EXPECT_EQ(parse_meminfo("MemTotal: lots\n").total, std::nullopt);
}

TEST(Machine, ThisProcessIsListed) {
  auto list = processes();
  // Relies on the test binary's executable file name being platform_tests, the name
  // `Process::name` carries.
  auto self = std::find_if(list.begin(), list.end(), [](const Process& p) { return p.name == "platform_tests"; });
  ASSERT_NE(self, list.end());
  EXPECT_GT(self->rss_kb, 0u);
  // Kernel threads hold no memory of their own and are left out.
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const Process& p) { return p.name == "kthreadd"; }));

  auto s = sample();
  ASSERT_TRUE(s);
  EXPECT_GT(s->ram_total, 0u);
  EXPECT_LE(s->ram_available, s->ram_total);
  EXPECT_GT(s->disk_total, 0u);
  EXPECT_FALSE(s->processes.empty());
  // A path that exists yields a figure; a path that does not exist yields std::nullopt.
  EXPECT_TRUE(available("/"));
  EXPECT_FALSE(available("/no/such/folder/here"));
}

}  // namespace platform_machine_test
}  // namespace platform::machine
