// What the dynamic loader opens for a command, read from its own trace
// (LD_DEBUG=libs on standard error).
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace virezov_startup_test {

using namespace testsupport;

bool opened(const std::string& trace, const std::string& soname) {
  return trace.find("find library=" + soname) != std::string::npos;
}

// HTTP and the LAN beacon load their libraries when first used: a command that
// needs neither opens neither, and one that makes a request opens libcurl.
TEST(Startup, LibcurlAndDnsSdAreOpenedOnlyByTheCommandsThatUseThem) {
  TempDir home, state;
  auto traced = [&](const std::string& command) {
    return run({testsupport::virezov(), command}, {{"HOME", home.path().string()},
                                                   {"AMBREL_STATE_DIR", state.path().string()},
                                                   {"AMBREL_HOST", "127.0.0.1:1"},  // nothing listens there
                                                   {"LD_DEBUG", "libs"}});
  };

  auto devices = traced("devices");
  EXPECT_EQ(devices.status, 0) << devices.err;
  ASSERT_TRUE(opened(devices.err, "libc.so.6")) << "no loader trace:\n" << devices.err;
  EXPECT_FALSE(opened(devices.err, "libcurl.so.4"));
  EXPECT_FALSE(opened(devices.err, "libdns_sd.so.1"));

  auto update = traced("update");
  EXPECT_NE(update.status, 0);
  EXPECT_TRUE(opened(update.err, "libcurl.so.4")) << update.err;
  EXPECT_FALSE(opened(update.err, "libdns_sd.so.1"));
}

}  // namespace virezov_startup_test
