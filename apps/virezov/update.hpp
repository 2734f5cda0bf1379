// Self-update: keeping the executable equal to the one the update server
// publishes for the release channel of the settings.
//
// The server publishes, per channel ("dev", "beta", "stable"):
//   https://{host}/{channel}/virezov          the executable
//   https://{host}/{channel}/virezov.sha256   its SHA-256 in hex: the first word of the body
// {host} is the context's `services.update_host`, taken verbatim (even empty).
// Both are fetched with the context's `https` clients.
//
// The swap never leaves the executable's path empty or half written:
//   1. the download is written to the "new" sibling ({exe} with extension
//      "new") and fsynced;
//   2. its digest is checked against the published one and it is made 0755;
//   3. the old file is hard-linked (or, where links fail, copied) to the "bak"
//      sibling;
//   4. one rename puts the new file in place, then the folder is fsynced.
// A process killed at any point leaves the old or the new executable at the
// path, whole.
//
// Two updates of one executable take turns from the download on, under a lock
// on the "lock" sibling ({exe} with extension "lock"), which is there only
// while an update holds or waits for it; the later one finds the new
// executable in place and does nothing. Nothing else is kept between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"

namespace virezov {

namespace fs = std::filesystem;

// A failed update; the message says what went wrong.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "https://{host}/{channel}/virezov" for the given host (see above).
std::string update_url(const dedivu_duze::config::Config& settings, std::string_view host);

// The SHA-256 of the file's bytes as 64 lowercase hex digits, read as a
// stream. Throws std::system_error (with the path) when it cannot be read.
std::string digest(const fs::path& path);

// The first white-space separated word of a digest file's body (bytes that
// are not UTF-8 count as U+FFFD); empty when there is none.
std::string published_digest(std::string_view body);

// Whether two digest texts are equal, hex letters of either case being the
// same. Takes the same time whatever the texts hold (it depends on their
// length only).
bool same_digest(std::string_view a, std::string_view b);

// The points between the steps of an update, for tests that stop it there.
enum class UpdateStep {
  Downloaded,  // both files fetched; nothing written yet
  Written,     // the "new" file written and fsynced
  Checked,     // its digest checked and its mode set to 0755
  BackedUp,    // the old executable linked or copied to "bak"
  Replaced,    // the new file renamed onto the executable's path
};

struct UpdateOptions {
  // The executable to replace; the running one when not given.
  std::optional<fs::path> executable;
  // Called after each step.
  std::function<void(UpdateStep)> after_step;
};

// Compares the executable with the published digest and, when they differ,
// downloads the new executable, checks it and swaps it in. Returns the
// version label (the first 12 hex digits of the new file's digest) when it
// replaced the executable, std::nullopt when there is nothing newer (the
// published digest is empty or equals the executable's). Blocking: requests
// have a 300 s limit each. Throws UpdateError, dedivu_duze::net::Error or
// std::system_error; the executable is then untouched.
std::optional<std::string> update_now(const dedivu_duze::config::Config& settings,
                                      const dedivu_duze::context::Context& context, const UpdateOptions& options = {});

inline constexpr std::chrono::seconds self_update_period{3600};

// Ends the process at once with status 0, so that the service manager starts
// the new executable; other threads are not waited for.
[[noreturn]] void restart_process();

// The daemon's self-update: blocking and endless, so it runs on a thread of
// its own. Each round waits `self_update_period` on the context's clock, then
// skips the round when `queue_holds_work()` says work is waiting, else runs
// `update_now` with `settings` (the daemon's copy of them, as loaded at its
// start) and `context`:
//   replaced: prints "обновился до {version}, перезапускаюсь" and calls
//             `restart` (which should not return; if it does, the rounds go on);
//   failed:   prints "обновление не вышло: {message}" and goes on;
//   nothing newer: goes on silently.
// Exceptions of the hooks pass through and end the loop.
void self_update(dedivu_duze::config::Config settings, dedivu_duze::context::Context context,
                 const std::function<bool()>& queue_holds_work, const std::function<void()>& restart = restart_process,
                 const UpdateOptions& options = {});

}  // namespace virezov
