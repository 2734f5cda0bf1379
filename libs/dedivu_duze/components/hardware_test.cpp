/*
 * Tests the hardware snapshot against fixed texts. Each parser gets hand-made tool output,
 * malformed cases included. from_tools then runs against FakeTools, which maps a command line to
 * canned output and records every call, so both the figures and the calls made can be checked.
 * RunningATool runs real shell scripts through строка to check output handling and the time limit.
 * ThisMachine takes a live snapshot and checks only relations between its figures, since the
 * values themselves change from run to run.
 */
#include "dedivu_duze/components/hardware.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze::hardware {
namespace components_hardware_test {

using Top = std::vector<std::pair<std::string, std::uint64_t>>;

// A vm_stat sample with 16 KiB pages, shared by the parser tests and the fake tools. Free plus
// inactive is 200000 pages, which is 3276800000 bytes, or 3125 MB after dividing by 2^20.
constexpr std::string_view kVmStat =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               10000.\n"
    "Pages active:                            200000.\n"
    "Pages inactive:                          190000.\n"
    "Pages speculative:                         5000.\n"
    "Pages wired down:                         90000.\n"
    "Pages stored in compressor:              400000.\n"
    "Pages occupied by compressor:            128000.\n";

// Every fallback gives 16384: a missing phrase, a word where the number should be, the phrase on a
// later line, and empty input. A leading '+' is read, as parse_u64 allows.
TEST(Hardware, PageSize) {
  struct Case {
    std::string_view text;
    std::uint64_t want;
  } cases[] = {
      {kVmStat, 16384},
      {"Mach Virtual Memory Statistics: (page size of 4096 bytes)\nPages free: 1.\n", 4096},
      {"Mach Virtual Memory Statistics:\nPages free: 1.\n", 16384},            // no phrase
      {"Mach Virtual Memory Statistics: (page size of lots bytes)\n", 16384},  // not a number
      {"x\n(page size of 4096 bytes)\n", 16384},                               // only the first line counts
      {"page size of +8192", 8192},
      {"", 16384},
  };
  for (const auto& c : cases) EXPECT_EQ(page_size(c.text), c.want) << c.text;
}

// The cases fix how a label is matched. Only the first line starting with the label counts, and a
// ':' must follow it. The number ends at the next ':' or at trailing dots, and a CR before the
// line end is tolerated.
TEST(Hardware, PageCount) {
  struct Case {
    std::string_view text, label;
    std::uint64_t want;
  } cases[] = {
      {kVmStat, "Pages free", 10000},
      {kVmStat, "Pages inactive", 190000},
      {kVmStat, "Pages occupied by compressor", 128000},
      {kVmStat, "Pages purgeable", 0},                                      // absent
      {"Pages free:   12..  \r\nPages inactive: 3\r\n", "Pages free", 12},  // trailing dots, CR LF
      {"Pages free   12\nPages free: 40.\n", "Pages free", 0},              // first match has no ":"
      {"Pages free: many\nPages free: 40.\n", "Pages free", 0},             // the first match decides
      {"Pages free: 7: extra\n", "Pages free", 7},                          // up to the next ":"
      {"Pages free: -7\n", "Pages free", 0},
      {"Pages free: +7", "Pages free", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(page_count(c.text, c.label), c.want) << c.text;
}

// Swap keeps only the integer part of an M figure, so 1024.50M reads as 1024. A G figure, a
// negative value or nan gives 0. The load reads the first number after any run of opening braces
// and falls back to 0.0 when none is there.
TEST(Hardware, SwapLoadAndMemsize) {
  struct Swap {
    std::string_view text;
    std::uint64_t want;
  } swaps[] = {
      {"total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)", 1024},
      {"total = 0.00M  used = 0.00M  free = 0.00M  (encrypted)\n", 0},
      {"total = 4.00G  used = 1.50G  free = 2.50G", 0},  // only M reads
      {"used = 12MM", 12},
      {"used =", 0},
      {"nothing here", 0},
      {"used = -5.00M", 0},
      {"used = nanM", 0},
  };
  for (const auto& c : swaps) EXPECT_EQ(swap_used_mb(c.text), c.want) << c.text;

  struct Load {
    std::string_view text;
    double want;
  } loads[] = {
      {"{ 1.23 0.98 0.77 }\n", 1.23}, {"{{2.5 1 1}", 2.5}, {"0.5", 0.5}, {"{ }", 0.0}, {"{ x 1 2 }", 0.0},
  };
  for (const auto& c : loads) EXPECT_DOUBLE_EQ(load(c.text), c.want) << c.text;

  EXPECT_EQ(memsize("34359738368\n"), 34359738368u);
  EXPECT_EQ(memsize(" +17179869184 "), 17179869184u);
  EXPECT_EQ(memsize(""), std::nullopt);
  EXPECT_EQ(memsize("16 GB"), std::nullopt);
  // This is one more than the largest uint64_t, so the parse must refuse it instead of wrapping to
  // 0.
  EXPECT_EQ(memsize("18446744073709551616"), std::nullopt);  // beyond 64 bits
  EXPECT_EQ(parse_u64("++1"), std::nullopt);
  EXPECT_EQ(parse_u64("+"), std::nullopt);
}

// Fields are counted from 0 on the first line after the header, so index 1 is the 1024-blocks
// total and index 3 the available count. A unit suffix such as M makes a field unreadable.
TEST(Hardware, DfFields) {
  constexpr std::string_view df =
      "Filesystem   1024-blocks      Used Available Capacity iused ifree %iused  Mounted on\n"
      "/dev/disk3s5  971350180 612345678 340000000    65% 1234567 3400000000    0%   /System/Volumes/Data\n";
  EXPECT_EQ(df_field(df, 1), 971350180u);
  EXPECT_EQ(df_field(df, 3), 340000000u);
  EXPECT_EQ(df_field("Filesystem 1024-blocks Used Available\n", 1), std::nullopt);  // header only
  EXPECT_EQ(df_field("h\n/dev/x 12\n", 3), std::nullopt);                           // too few fields
  EXPECT_EQ(df_field("h\n/dev/x 12M\n", 1), std::nullopt);
}

// The name is the last path component of comm, spaces kept, so two paths ending in "Big App"
// merge: 307200 KB is 300 MB and 204800 KB is 200 MB, summing to 500. Truncation per process means
// three 1023 KB entries add 0 + 0 + 0, not 2.
TEST(Hardware, HeaviestPrograms) {
  struct Case {
    std::string_view name;
    std::string_view ps;
    Top want;
  } cases[] = {
      {"same name sums; path and spaces",
       "307200 /Applications/Big App.app/Contents/MacOS/Big App\n"
       "  1024 /usr/sbin/tiny\n"
       "204800 /Other/Big App\n",
       {{"Big App", 500}, {"tiny", 1}}},
      {"each process truncated before summing", "1023 /bin/a\n1023 /bin/a\n1023 /bin/a\n", {{"a", 0}}},
      {"equal sums keep first appearance; five kept",
       "2048 b\n3072 c\n2048 a\n1024 d\n1024 e\n5120 f\n",
       {{"f", 5}, {"c", 3}, {"b", 2}, {"a", 2}, {"d", 1}}},
      {"bad lines skipped", "abc /bin/x\n2048\n\n-1 /bin/y\n2048 /bin/z\n", {{"z", 2}}},
      {"path ending in a slash", "4096 /weird/\n", {{"", 4}}},
      {"no processes", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(прожорливые(c.ps), c.want) << c.name;
}

// The macOS tools, as texts a fake answers with.
struct FakeTools {
  // The key is the program and its arguments joined by single spaces. A key with no entry makes
  // the tool fail, as if it could not be started.
  std::map<std::string, std::optional<std::string>> answers;  // "program arg arg" -> output
  // Every call in the order made, so tests can count them and see which df path was asked for.
  std::vector<std::string> calls;

  Tool tool() {
    // The returned Tool captures this, so it must only be called while this FakeTools is alive and
    // has not been moved.
    return [this](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
      std::string key = program;
      for (const auto& a : args) key += " " + a;
      calls.push_back(key);
      auto it = answers.find(key);
      return it == answers.end() ? std::nullopt : it->second;
    };
  }
};

// Canned answers for a healthy machine. Each failure test copies it and removes or alters one
// answer.
FakeTools mac() {
  FakeTools t;
  t.answers = {
      {"sysctl -n hw.memsize", "17179869184\n"},  // 16384 MB
      {"vm_stat", std::string(kVmStat)},
      {"sysctl -n vm.swapusage", "total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)\n"},
      {"sysctl -n vm.loadavg", "{ 2.25 1.50 1.00 }\n"},
      {"df -k /System/Volumes/Data",
       "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk3s5 971350180 1 340000000 1% /\n"},
      {"df -k /Users/owner",
       "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk3s5 971350180 1 340000000 1% /\n"},
      {"ps -A -o rss=,comm=", "1048576 /usr/bin/big\n2048 /usr/bin/small\n"},
  };
  return t;
}

TEST(Hardware, SnapshotFromTheTools) {
  auto tools = mac();
  auto z = from_tools(tools.tool(), "/Users/owner");
  ASSERT_TRUE(z);
  Занятость want;
  want.ram_total_mb = 16384;
  // free + inactive = 200000 pages of 16 KiB = 3125 MB
  want.ram_used_mb = 16384 - 3125;
  want.ram_compressed_mb = 2000;  // 128000 pages of 16 KiB
  want.swap_used_mb = 1024;
  want.disk_total_gb = 926;  // 971350180 KB >> 20
  want.disk_free_gb = 324;   // 340000000 KB >> 20
  want.load = 2.25;
  want.top = {{"big", 1024}, {"small", 2}};
  EXPECT_EQ(*z, want);
  // Seven calls, one per answer in mac(), so no tool is asked twice.
  EXPECT_EQ(tools.calls.size(), 7u);
}

// Memory size and vm_stat are both required. Losing either one, or getting a memory size that does
// not parse, gives no snapshot at all.
TEST(Hardware, SnapshotWhenToolsFail) {
  {
    auto t = mac();
    t.answers.erase("sysctl -n hw.memsize");
    EXPECT_EQ(from_tools(t.tool(), "/Users/owner"), std::nullopt);
  }
  {
    auto t = mac();
    t.answers["sysctl -n hw.memsize"] = "lots";
    EXPECT_EQ(from_tools(t.tool(), "/Users/owner"), std::nullopt);
  }
  {
    auto t = mac();
    t.answers.erase("vm_stat");
    EXPECT_EQ(from_tools(t.tool(), "/Users/owner"), std::nullopt);
  }
  {
    // Every other tool missing: its own figure is 0, the snapshot stands.
    FakeTools t = mac();
    for (auto key : {"sysctl -n vm.swapusage", "sysctl -n vm.loadavg", "df -k /System/Volumes/Data",
                     "df -k /Users/owner", "ps -A -o rss=,comm="})
      t.answers.erase(key);
    auto z = from_tools(t.tool(), "/Users/owner");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->ram_total_mb, 16384u);
    EXPECT_EQ(z->ram_used_mb, 16384u - 3125u);
    EXPECT_EQ(z->swap_used_mb, 0u);
    EXPECT_EQ(z->disk_total_gb, 0u);
    EXPECT_EQ(z->disk_free_gb, 0u);
    EXPECT_EQ(z->load, 0.0);
    EXPECT_TRUE(z->top.empty());
  }
  {
    // A page size that overstates what is free: used memory is 0, not negative.
    auto t = mac();
    // 20000 free pages of 1 MiB make 20000 MB free against 16384 MB total, so the subtraction must
    // clamp instead of wrapping around.
    t.answers["vm_stat"] = "Mach Virtual Memory Statistics: (page size of 1048576 bytes)\nPages free: 20000.\n";
    auto z = from_tools(t.tool(), "/Users/owner");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->ram_used_mb, 0u);
  }
  {
    // A home path that is not UTF-8 asks df about "." instead.
    auto t = mac();
    from_tools(t.tool(), "/Users/\xff");
    // Index 5 is where the home folder's df call falls, after the data volume's df.
    EXPECT_EQ(t.calls[5], "df -k .");
  }
}

// Writes two shell scripts into a temporary directory placed first on PATH, so строка finds them
// by bare name. chatty exits 3 and writes an invalid byte plus noise on standard error; hangs
// prints a line, then sleeps past the limit.
TEST(Hardware, RunningATool) {
  testsupport::TempDir bin;
  auto tool = [&](const std::string& name, const std::string& body) {
    testsupport::write_file(bin / name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  };
  tool("chatty", "echo \"out $*\"; printf 'bad \\377\\n'; echo noise >&2; exit 3\n");
  tool("hangs", "echo early; exec sleep 30\n");
  testsupport::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");

  // Standard output whatever the exit status; standard error dropped; bad bytes replaced.
  EXPECT_EQ(строка("chatty", {"-n", "hw.memsize"}), "out -n hw.memsize\nbad \xEF\xBF\xBD\n");
  EXPECT_EQ(строка("no-such-tool", {}), std::nullopt);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(строка("hangs", {}, std::chrono::milliseconds(300)), std::nullopt);
  // The script would sleep 30 s, so finishing well under 10 s shows it was killed at the 300 ms
  // limit. Its early output is dropped because the call timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Keys come out sorted. An infinite load has to become null, since JSON has no infinity.
TEST(Hardware, Json) {
  Занятость z;
  z.ram_total_mb = 16384;
  z.ram_used_mb = 9000;
  z.ram_compressed_mb = 1200;
  z.swap_used_mb = 3;
  z.disk_total_gb = 926;
  z.disk_free_gb = 324;
  z.load = 1.5;
  z.top = {{"Big App", 500}, {"tiny", 1}};
  EXPECT_EQ(to_json(z).dump(),
            R"({"disk_free_gb":324,"disk_total_gb":926,"load":1.5,"ram_compressed_mb":1200,)"
            R"("ram_total_mb":16384,"ram_used_mb":9000,"swap_used_mb":3,"top":[["Big App",500],["tiny",1]]})");
  z.load = std::numeric_limits<double>::infinity();
  z.top.clear();
  auto j = to_json(z);
  EXPECT_TRUE(j["load"].is_null());
  EXPECT_EQ(j["top"].dump(), "[]");
}

// Only relations are checked. Total memory must equal sysconf pages times page size shifted right
// by 20, used memory must lie strictly between 0 and total, and top must be non-increasing.
TEST(Hardware, ThisMachine) {
  auto z = занятость(std::filesystem::temp_directory_path());
  ASSERT_TRUE(z);
  const auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(z->ram_total_mb, (pages * page) >> 20);
  EXPECT_GT(z->ram_used_mb, 0u);
  EXPECT_LT(z->ram_used_mb, z->ram_total_mb);
  EXPECT_LE(z->ram_compressed_mb, z->ram_total_mb);
  EXPECT_GT(z->disk_total_gb, 0u);
  EXPECT_GE(z->load, 0.0);
  EXPECT_TRUE(std::isfinite(z->load));
  ASSERT_FALSE(z->top.empty());
  EXPECT_LE(z->top.size(), 5u);
  EXPECT_GT(z->top.front().second, 0u);
  for (std::size_t i = 1; i < z->top.size(); ++i) EXPECT_GE(z->top[i - 1].second, z->top[i].second);

  EXPECT_LE(free_space_gb("/"), z->disk_total_gb);
  testsupport::TempDir dir;
  // A path that does not exist reads as unknown, 0, rather than as the free space of some parent
  // folder.
  EXPECT_EQ(free_space_gb(dir.path() / "missing" / "folder"), 0u);
}

}  // namespace components_hardware_test
}  // namespace dedivu_duze::hardware
