// Test helper of the tests that read and write secrets: a state folder (which
// the tests hand to the store), HTTP clients that read the settings file of
// that folder, and a keychain stand-in of their own (which answers until
// `keychain_mode` says otherwise), and the store's memory of a hung keychain
// cleared around each test, so one test's hang never shortens another's wait.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/secrets_detail.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::testing {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { secrets::detail::reset_store_hangs(); }
  void TearDown() override { secrets::detail::reset_store_hangs(); }

  // VIREZOV_KEYCHAIN_MODE for the rest of the test; none lets the stand-in answer.
  void keychain_mode(std::optional<std::string> mode) {
    mode_env.reset();
    mode_env.emplace("VIREZOV_KEYCHAIN_MODE", std::move(mode));
  }

  testsupport::TempDir dir;
  std::filesystem::path state = dir / "state";
  const net::Http http{std::nullopt, state / "ambrel.json"};
  // The keychain stand-in is a machine-wide service: it is found through the
  // environment, as the real one is found by the system.
  testsupport::EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  std::optional<testsupport::EnvGuard> mode_env{std::in_place, "VIREZOV_KEYCHAIN_MODE", std::nullopt};
};

}  // namespace dedivu_duze::testing
