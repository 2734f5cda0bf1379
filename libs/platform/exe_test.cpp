#include "platform/exe.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace platform_exe_test {

using namespace testsupport;

// Run as a copy of this test program with VIREZOV_TEST_REPLACE_SELF set: report
// the executable path, replace the file at that path by a rename, as an update
// does, and report it again. Done before the tests run, then the process ends.
const bool replace_self_child = [] {
  if (!std::getenv("VIREZOV_TEST_REPLACE_SELF")) return false;
  auto before = platform::executable_path();
  auto fresh = before;
  fresh += ".fresh";
  write_file(fresh, "#!/bin/sh\n");
  fs::rename(fresh, before);
  auto after = platform::executable_path();
  std::printf("before=%s\nafter=%s\n", before.c_str(), after.c_str());
  std::fflush(stdout);
  _exit(0);
}();

TEST(ExecutablePath, NamesTheStartedFileAlsoAfterItWasReplaced) {
  TempDir dir;
  auto self = platform::executable_path();
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_TRUE(fs::equivalent(self, "/proc/self/exe")) << self;

  auto copy = dir / "prog";
  fs::copy_file(self, copy);
  auto r = run({copy.string()}, {{"VIREZOV_TEST_REPLACE_SELF", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "before=" + copy.string() + "\nafter=" + copy.string() + "\n");
  EXPECT_EQ(read_file(copy), "#!/bin/sh\n");
}

}  // namespace platform_exe_test
