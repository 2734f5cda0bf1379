#include "common/thread.hpp"

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace common::thread {
namespace common_thread_test {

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

TEST(Thread, ANameIsCutBetweenCharacters) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"гостевой-бот", "гостево"},                       // the 15th byte starts a two-byte letter
      {"гость-дорожка", "гость-до"},                     // a letter that ends at the 15th byte stays
      {"абвгдеёж", "абвгдеё"},                           // 16 bytes: the last letter goes whole
      {"ab€€€€€", "ab€€€€"},                             // three-byte characters: 14 bytes kept
      {"a😀😀😀😀", "a😀😀😀"},                                 // four-byte characters: 13 bytes kept
      {"fifteen-bytes!!", "fifteen-bytes!!"},            // fits exactly
      {"abcdefghijklmn\xff\xfe", "abcdefghijklmn\xff"},  // a stray byte is one byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    start(c.name, [&] { shown = own_name(); }).join();
    EXPECT_EQ(shown, c.shown);
  }
}
#endif

}  // namespace common_thread_test
}  // namespace common::thread
