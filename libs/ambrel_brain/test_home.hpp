// Test helper: a temporary home folder and state folder, the runtime's profile
// and runtime folders inside them, a keychain stand-in of its own, and the fake
// Node.js of tests/fakes, which records what it was given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dedivu_duze/settings/paths.hpp"
#include "support/testsupport.hpp"

namespace ambrel_brain::testing {

namespace fs = std::filesystem;

struct Home {
  testsupport::TempDir dir;
  fs::path home = dir / "home";
  fs::path state = dir / "state";
  fs::path profile = home / ".openvrisk-ambrel";
  fs::path settings = profile / "openvrisk.json";
  fs::path backup = profile / "openvrisk.json.ambrel-bak";
  fs::path runtime = state / "runtime";
  fs::path script = runtime / "brain/node_modules/openvrisk/openvrisk.mjs";
  fs::path node_log = dir / "node";  // what the fake Node.js recorded, and how it answers

  testsupport::EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  testsupport::EnvGuard keychain_mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  testsupport::EnvGuard fake_node_env{"FAKE_NODE_DIR", node_log.string()};

  Home() {
    fs::create_directories(home);
    fs::create_directories(node_log);
  }

  // The folders as a context hands them down (the data folder unused).
  dedivu_duze::context::Paths paths() const { return dedivu_duze::context::Paths::with(home, state, dir / "data"); }

  // The runtime's npm package folder, as the installer leaves it.
  void install_runtime_package() const { fs::create_directories(script.parent_path()); }

  // The fake Node.js as the runtime folder's pinned one.
  fs::path install_fake_node() const {
    fs::path node = runtime / "node" / "bin" / "node";
    fs::create_directories(node.parent_path());
    fs::create_symlink(fs::path(VIREZOV_SOURCE_DIR) / "tests" / "fakes" / "node", node);
    return node;
  }
  // How the fake answers its next run.
  void node_answers(const std::string& out, const std::string& err = {}, int status = 0) const {
    testsupport::write_file(node_log / "stdout", out);
    testsupport::write_file(node_log / "stderr", err);
    testsupport::write_file(node_log / "status", std::to_string(status));
  }
  bool node_ran() const { return fs::exists(node_log / "argv.json"); }
  std::vector<std::string> node_argv() const {
    return nlohmann::json::parse(testsupport::read_file(node_log / "argv.json")).get<std::vector<std::string>>();
  }
  std::string node_stdin() const { return testsupport::read_file(node_log / "stdin"); }
  nlohmann::json node_env() const { return nlohmann::json::parse(testsupport::read_file(node_log / "env.json")); }

  void write_settings(const std::string& text) const { testsupport::write_file(settings, text); }
  std::string settings_text() const { return testsupport::read_file(settings); }
  nlohmann::json settings_json() const { return nlohmann::json::parse(settings_text()); }
};

}  // namespace ambrel_brain::testing
