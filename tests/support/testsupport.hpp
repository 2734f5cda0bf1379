// Helpers for hermetic tests: a temporary folder removed at the end, an
// environment variable set for one scope, running a program as a process
// with its output and exit status captured, and loopback ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child.hpp"
#include "common/fd.hpp"

namespace testsupport {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets (or with std::nullopt unsets) one variable and restores it on scope exit.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Run {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with the given extra environment (a value of
// std::nullopt removes the variable) and standard input; waits for it.
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {},
        const std::string& input = {});

// Starts argv[0] (searched on PATH) in the background, in a process group of
// its own, with its output and errors appended to `log` (created 0600). The
// Child kills and reaps the group when dropped; a test that stops the program
// itself signals it and waits. Throws std::runtime_error when it cannot start.
common::child::Child start_logged(const std::vector<std::string>& argv, const fs::path& log);

// A TCP socket bound to 127.0.0.1:`port` (0: any free one), not listening,
// and the port it got; an empty `fd` when the port is taken.
struct Bound {
  common::Fd fd;
  std::uint16_t port = 0;
};
Bound bind_loopback(std::uint16_t port = 0);
// A TCP port on 127.0.0.1 that was free a moment ago: nothing listens on it.
std::uint16_t free_port();

// Path of the built `virezov` (the VIREZOV_BIN environment variable set by CTest).
std::string virezov();

void write_file(const fs::path& path, const std::string& bytes);

// A 64x64 JPEG of one flat colour ("black", "gray", ...) made by Debian's
// ffmpeg as "{colour}.jpg" in `dir`; its bytes. Throws when ffmpeg fails.
std::string flat_jpeg(const fs::path& dir, const std::string& colour);

// A media file made by Debian's ffmpeg: `source` is a lavfi source and its
// output options ("testsrc=size=108x192:duration=2", "-c:v", "libx264", ...),
// the folders of `out` are made. Throws std::runtime_error when ffmpeg fails.
void lavfi(const fs::path& out, const std::vector<std::string>& source);
// What ffprobe says of a media file: "streams" with each stream's codec_type,
// codec_name, width, height, r_frame_rate and pix_fmt, "format" with its
// duration. Throws std::runtime_error when ffprobe cannot read it.
nlohmann::json probe(const fs::path& file);
// The length ffprobe gives in a `probe`.
double seconds_of(const nlohmann::json& probed);

// The machine's memory in MiB, as /proc/meminfo's MemTotal says.
std::uint64_t ram_total_mb();
// The whole file (`common::files::read`): throws when it cannot be read.
std::string read_file(const fs::path& path);
// The permission bits of `path` (set-id and sticky bits included, file type
// left out), as a test compares them with 0600 or 0700. Throws
// std::system_error when it cannot be stat'ed.
mode_t mode_of(const fs::path& path);

// Whether `check` holds within `limit`, asked every 20 ms: for a state that
// another process reaches and that nothing signals (a file, a request a fake
// received).
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether the process `pid` exists and has not ended: a zombie waiting to be
// reaped (by whoever adopted it) counts as ended. Reads /proc.
bool running(long pid);

// Whether the kernel lists `pid` (a process, for a thread of it too) as
// waiting for a whole-file lock now: it is inside its flock call and cannot
// have the lock. Reads /proc/locks.
bool blocked_on_flock(long pid);

}  // namespace testsupport
