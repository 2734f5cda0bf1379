#include "common/thread.hpp"

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace common::thread {
namespace {

#ifdef __linux__
std::string own_name() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(Thread, CarriesItsNameCutToWhatTheSystemShows) {
  std::string seen, cut;
  start("beacon", [&] { seen = own_name(); }).join();
  start("a-very-long-thread-name", [&] { cut = own_name(); }).join();
  EXPECT_EQ(seen, "beacon");
  EXPECT_EQ(cut, "a-very-long-thr");
}
#endif

}  // namespace
}  // namespace common::thread
