// Where the daemon's guest bot takes its token, people, endpoint and result
// folder from.
#include "telegram/guest.hpp"

#include <gtest/gtest.h>

#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "support/testsupport.hpp"

namespace virezov {
namespace {

namespace fs = std::filesystem;
using dedivu_duze::config::Config;

TEST(GuestBotSetup, TokenPeopleEndpointAndFolderComeFromTheDaemonsPlaces) {
  testsupport::TempDir dir;
  testsupport::EnvGuard home_env{"HOME", (dir / "home").string()};
  testsupport::EnvGuard state_env{"AMBREL_STATE_DIR", (dir / "state").string()};
  testsupport::EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  testsupport::EnvGuard keychain_mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  testsupport::EnvGuard api_env{"VIREZOV_TELEGRAM_API", "http://127.0.0.1:9"};

  auto setup = guest_setup({});
  EXPECT_EQ(setup.api.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(setup.last_dir, dir / "state" / "последняя-правка");

  EXPECT_EQ(setup.token(), std::nullopt);
  dedivu_duze::secrets::set("GUEST_BOT_TOKEN", "12345:guest");
  EXPECT_EQ(setup.token(), "12345:guest");

  // The settings are read at every call: an edit shows at the next one.
  Config c = Config::defaults();
  c.telegram_allow_from = {"1", "2"};
  c.save(dir / "state" / "ambrel.json");
  EXPECT_EQ(setup.people().ids(), (std::vector<std::string>{"1", "2"}));
  c.telegram_allow_from = {"3"};
  c.save(dir / "state" / "ambrel.json");
  EXPECT_EQ(setup.people().ids(), (std::vector<std::string>{"3"}));
}

}  // namespace
}  // namespace virezov
