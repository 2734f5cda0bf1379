#include "dedivu_duze/settings/context.hpp"

#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze::context {
namespace settings_context_test {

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
    EXPECT_EQ(c.services.update_host, "updates.test");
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
    EXPECT_EQ(c.services.update_host, Services::real().update_host);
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
  EXPECT_EQ(t.gateway_port, std::nullopt);
  EXPECT_EQ(t.http.settings_file, t.paths.settings_file());
  EXPECT_EQ(t.http.ca_file, std::nullopt);
  EXPECT_EQ(&t.clock, &clock);
  EXPECT_EQ(t.search_path, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "state")) << "nothing is created";
}

// Each service's variable moves that service alone; what is unset, or set in a
// form the variable does not take, leaves the real address.
std::string text(const Services& s) {
  return fmt::format(
      "fal {} every {} ms, telegram {}, elevenlabs {}, anthropic {}, openai {}, oauth {}, calendar {}, "
      "updates {}",
      s.fal_queue, s.fal_pause.count(), s.telegram, s.elevenlabs, s.anthropic, s.openai, s.google_oauth,
      s.google_calendar, s.update_host);
}

TEST(Context, ServicesAreRealUnlessTheEnvironmentPointsThemElsewhere) {
  using namespace std::chrono_literals;
  const std::vector<std::string> names = {
      "AMBREL_FAL_QUEUE",      "AMBREL_HOST",        "VIREZOV_TELEGRAM_API", "VIREZOV_ELEVENLABS_API",
      "VIREZOV_ANTHROPIC_API", "VIREZOV_OPENAI_API", "VIREZOV_GOOGLE_OAUTH", "VIREZOV_GOOGLE_CALENDAR"};
  struct Case {
    std::string name;
    std::string variable;
    std::optional<std::string> value;
    std::function<void(Services&)> moved;  // what differs from the real services
  };
  const Case cases[] = {
      {"nothing set", "", std::nullopt, [](Services&) {}},
      {"fal, and its polls quicken", "AMBREL_FAL_QUEUE", "http://127.0.0.1:7001",
       [](Services& s) {
         s.fal_queue = "http://127.0.0.1:7001";
         s.fal_pause = 1ms;
       }},
      {"fal set empty is taken as given", "AMBREL_FAL_QUEUE", "",
       [](Services& s) {
         s.fal_queue = "";
         s.fal_pause = 1ms;
       }},
      {"fal not UTF-8 is not set", "AMBREL_FAL_QUEUE", "http://\xff", [](Services&) {}},
      {"update host verbatim", "AMBREL_HOST", " updates.test ", [](Services& s) { s.update_host = " updates.test "; }},
      {"update host set empty", "AMBREL_HOST", "", [](Services& s) { s.update_host = ""; }},
      {"update host not UTF-8 is not set", "AMBREL_HOST", "bad\xff", [](Services&) {}},
      {"telegram", "VIREZOV_TELEGRAM_API", "http://127.0.0.1:7002",
       [](Services& s) { s.telegram = "http://127.0.0.1:7002"; }},
      {"telegram set empty is not set", "VIREZOV_TELEGRAM_API", "", [](Services&) {}},
      {"elevenlabs", "VIREZOV_ELEVENLABS_API", "http://127.0.0.1:7003",
       [](Services& s) { s.elevenlabs = "http://127.0.0.1:7003"; }},
      {"anthropic", "VIREZOV_ANTHROPIC_API", "http://127.0.0.1:7004",
       [](Services& s) { s.anthropic = "http://127.0.0.1:7004"; }},
      {"openai", "VIREZOV_OPENAI_API", "http://127.0.0.1:7005",
       [](Services& s) { s.openai = "http://127.0.0.1:7005"; }},
      {"google's token endpoint", "VIREZOV_GOOGLE_OAUTH", "http://127.0.0.1:7006",
       [](Services& s) { s.google_oauth = "http://127.0.0.1:7006"; }},
      {"google calendar", "VIREZOV_GOOGLE_CALENDAR", "http://127.0.0.1:7007",
       [](Services& s) { s.google_calendar = "http://127.0.0.1:7007"; }},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EnvGuard>> env;
    for (const auto& name : names)
      env.push_back(std::make_unique<EnvGuard>(name, name == c.variable ? c.value : std::nullopt));
    Services want = Services::real();
    c.moved(want);
    EXPECT_EQ(text(Context::from_process(dir / "d").services), text(want));
  }
}

// A test that forgets to point a service at its fake gets a refused
// connection, never the real service.
TEST(Context, ATestsContextReachesNoService) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  common::ManualClock clock;
  const Context t = Context::under(dir.path(), clock);
  const Services& s = t.services;
  auto client = t.http.blocking(10s);
  for (const std::string& url : {s.fal_queue, s.telegram, s.elevenlabs, s.anthropic, s.openai, s.google_oauth,
                                 s.google_calendar, "https://" + s.update_host}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(net::origin(url).value_or(net::Origin{}).host, "127.0.0.1");
    try {
      client.get(url + "/x");
      ADD_FAILURE() << "answered";
    } catch (const net::Error& e) {
      EXPECT_FALSE(e.timed_out()) << e.what();
    }
  }
}

}  // namespace settings_context_test
}  // namespace dedivu_duze::context
