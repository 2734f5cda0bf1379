#include "dedivu_duze/settings/context.hpp"

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze::context {
namespace {

using testsupport::EnvGuard;

// The process's context is the settings module's folder rules read once; a
// test's is laid out under its own folder and reads nothing of the process.
TEST(Context, FromTheProcessOnceOrUnderAFolder) {
  testsupport::TempDir dir;
  {
    EnvGuard home("HOME", (dir / "h").string());
    EnvGuard profile("USERPROFILE", std::nullopt);
    EnvGuard state("AMBREL_STATE_DIR", (dir / "s").string());
    EnvGuard ca("VIREZOV_CA_FILE", (dir / "ca.pem").string());
    EnvGuard path("PATH", "/opt/x/bin:/usr/bin");
    EnvGuard tmp("TMPDIR", (dir / "t").string());
    EnvGuard tools("AMBREL_RUNTIME", (dir / "r").string());
    EnvGuard windows("LOCALAPPDATA", std::nullopt);
    EnvGuard host("AMBREL_HOST", "updates.test");
    EnvGuard gateway("VIREZOV_GATEWAY_PORT", "19555");
    const Context c = Context::from_process(dir / "d");
    EXPECT_EQ(c.paths.home, dir / "h");
    EXPECT_EQ(c.paths.state, dir / "s");
    EXPECT_EQ(c.paths.data, dir / "d");
    EXPECT_EQ(c.paths.runtime, dir / "s" / "runtime");
    EXPECT_EQ(c.paths.manifests, dir / "s" / "manifests");
    EXPECT_EQ(c.paths.bin, dir / "s" / "bin");
    EXPECT_EQ(c.paths.temp, dir / "t");
    EXPECT_EQ(c.paths.tools_runtime, dir / "r");
    EXPECT_EQ(c.paths.local_app_data, std::nullopt);
    EXPECT_EQ(c.paths.launchd_home, dir / "h");
    EXPECT_EQ(c.update_host, "updates.test");
    EXPECT_EQ(c.gateway_port, "19555");
    EXPECT_EQ(c.http.ca_file, (dir / "ca.pem").string());
    EXPECT_EQ(c.http.settings_file, dir / "s" / "ambrel.json");
    EXPECT_EQ(&c.clock, &common::Clock::system());
    EXPECT_EQ(c.search_path, "/opt/x/bin:/usr/bin");
  }
  {
    // launchd knows HOME alone, and an unusable one is none; the settings'
    // home falls back to the current folder.
    EnvGuard home("HOME", "");
    EnvGuard profile("USERPROFILE", std::nullopt);
    EnvGuard host("AMBREL_HOST", std::nullopt);
    const Context c = Context::from_process(dir / "d");
    EXPECT_EQ(c.paths.home, "");
    EXPECT_EQ(c.paths.launchd_home, std::nullopt);
    EXPECT_EQ(c.update_host, std::nullopt);
    EnvGuard bad("HOME", (dir / "h\xff").string());
    EXPECT_EQ(Context::from_process(dir / "d").paths.launchd_home, std::nullopt);
  }

  common::ManualClock clock;
  EnvGuard ca("VIREZOV_CA_FILE", "/nowhere.pem");
  const Context t = Context::under(dir.path(), clock);
  EXPECT_EQ(t.paths.home, dir / "home");
  EXPECT_EQ(t.paths.state, dir / "state");
  EXPECT_EQ(t.paths.data, dir / "data");
  EXPECT_EQ(t.paths.runtime, dir / "state" / "runtime");
  EXPECT_EQ(t.paths.settings_file(), dir / "state" / "ambrel.json");
  EXPECT_EQ(t.paths.temp, dir / "tmp");
  EXPECT_EQ(t.paths.tools_runtime, dir / "state" / "runtime");
  EXPECT_EQ(t.paths.launchd_home, dir / "home");
  EXPECT_EQ(t.update_host, std::nullopt);
  EXPECT_EQ(t.gateway_port, std::nullopt);
  EXPECT_EQ(t.http.settings_file, t.paths.settings_file());
  EXPECT_EQ(t.http.ca_file, std::nullopt);
  EXPECT_EQ(&t.clock, &clock);
  EXPECT_EQ(t.search_path, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "state")) << "nothing is created";
}

}  // namespace
}  // namespace dedivu_duze::context
