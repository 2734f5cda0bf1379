/*
 * Tests the agent property list against a stored expected file and checks that XML-reserved
 * characters in paths and arguments are escaped; a further test checks that executable_path names
 * this test program.
 */
#include "platform/launchd.hpp"

#include <gtest/gtest.h>

#include "platform/exe.hpp"
#include "platform/product.hpp"
#include "support/testsupport.hpp"

namespace platform::launchd {
namespace platform_launchd_test {

TEST(Launchd, AgentPlist) {
  // The whole document must match the file in testdata byte for byte.
  EXPECT_EQ(agent_plist(product_id, {"/Users/owner/bin/virezov", "serve"}, "/Users/owner/Library/Logs/ambrel.log"),
            testsupport::read_file(VIREZOV_SOURCE_DIR "/libs/platform/testdata/agent.plist"));

  // Paths are text inside XML elements: the characters XML reserves are escaped.
  auto plist = agent_plist(product_id, {"/Users/a&b/<x>/virezov", "serve"}, "/Users/a&b/log");
  EXPECT_NE(plist.find("<array><string>/Users/a&amp;b/&lt;x&gt;/virezov</string><string>serve</string></array>"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>StandardOutPath</key><string>/Users/a&amp;b/log</string>"), std::string::npos);
  EXPECT_NE(plist.find("<key>StandardErrorPath</key><string>/Users/a&amp;b/log</string>"), std::string::npos);
}

TEST(Launchd, ExecutablePathIsThisProgram) {
  auto exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  // Holds only while the test binary keeps the file name platform_tests.
  EXPECT_EQ(exe.filename(), "platform_tests");
}

}  // namespace platform_launchd_test
}  // namespace platform::launchd
