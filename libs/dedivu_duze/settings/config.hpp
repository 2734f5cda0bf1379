// The settings record `Config` (the file "ambrel.json" in the state folder) and
// the folder rules. Nothing here caches: the folder functions read the
// environment at every call and create nothing. The process reads them once,
// into its context (settings/context.hpp), and hands that down.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dedivu_duze/settings/mailbox.hpp"
#include "dedivu_duze/settings/mode.hpp"
#include "dedivu_duze/settings/people.hpp"

namespace dedivu_duze::sandbox {
enum class Level { ReadOnly, Project, Full };
}

namespace dedivu_duze::config {

namespace fs = std::filesystem;

enum class Channel { Dev, Beta, Stable };
std::string_view tag(Channel c);

// USERPROFILE when set, else HOME when set, else "." (an empty value counts as set).
fs::path home_dir();
// AMBREL_STATE_DIR when set and not empty, else home_dir()/".ambrel".
fs::path state_dir();
// state_dir()/"ambrel.json".
fs::path path();
// This Mac's name: COMPUTERNAME when set (even empty), else HOSTNAME when set,
// else "ambrel"; a value that is not UTF-8 counts as not set.
std::string machine_name();
// The system's temporary folder: TMPDIR when set and not empty, else "/tmp".
fs::path temp_dir();
// The components' runtime folder as the reel tools look for ffmpeg in it:
// AMBREL_RUNTIME when set (even empty), else the folder "runtime" of the state
// folder `state`, where the ffmpeg component installs it (".ambrel/runtime" in
// the home folder while AMBREL_STATE_DIR is unset).
fs::path tools_runtime_dir(const fs::path& state);
// HOME alone when it is set, not empty and valid UTF-8: launchd's view of the
// user's home, under which the per-user agents and their logs live.
std::optional<fs::path> launchd_home();
// VIREZOV_GATEWAY_PORT when set and not empty: a test points the daemon's agent
// at a fake runtime's gateway with it.
std::optional<std::string> gateway_port_override();
// LOCALAPPDATA when set: where Windows keeps the tools that winget installs.
std::optional<fs::path> local_app_data();
// The transcription language when the settings do not name one.
std::string язык_встреч();

struct Config {
  manifest::Mode mode = manifest::Mode::Recorder;
  Channel channel = Channel::Stable;
  std::optional<std::string> pinned_version;
  std::string meetings_language = "ru";
  fs::path workspace;
  std::uint64_t workspace_quota_gb = 20;
  fs::path data_dir;
  std::optional<fs::path> meetings_dir;
  bool autostart = false;
  bool configured = false;
  std::optional<std::string> local_model;
  std::uint16_t link_port = 19200;
  std::optional<std::string> brain_lan;
  std::optional<std::string> brain_tailnet;
  std::optional<std::string> brain_manual;
  std::vector<std::string> telegram_allow_from;
  people::People people;
  sandbox::Level sandbox_level = sandbox::Level::Project;
  std::optional<mail::Mailbox> mailbox;
  std::optional<std::string> cloud_proxy;

  bool operator==(const Config&) const = default;

  // The record used when no settings file can be loaded.
  static Config defaults();
  // Reads the file; throws (std::system_error or common::json::Error) when it
  // cannot be read or parsed. Never returns a partly read record.
  static Config load(const fs::path& file);
  // The file's record, or `defaults()` when it is missing or broken (silently).
  static Config load_or_default(const fs::path& file);
  // Writes the whole record atomically, keeping the file's mode (0600 when new).
  void save(const fs::path& file) const;
  // Loads the file's record (the defaults when there is no file), lets
  // `change` alter it and saves it. A file that is there but does not load is
  // left alone, since writing over it would lose every other setting in it:
  // that throws std::runtime_error "настройки {file} не читаются: {why}".
  // Save failures propagate as `save` throws them.
  static void edit(const fs::path& file, const std::function<void(Config&)>& change);
  // The pretty JSON text that `save` writes.
  std::string to_text() const;

  // The people list, or the owner and guests made from telegram_allow_from.
  people::People who_can() const;

  // Data folder entries.
  fs::path work_dir() const { return data_dir / "work"; }
  fs::path inbox_dir() const { return data_dir / "inbox"; }
};

}  // namespace dedivu_duze::config
