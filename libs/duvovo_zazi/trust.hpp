// The trusted-devices list: the devices allowed onto the link.
//
// On disk it is "trusted.json", pretty JSON:
//   {
//     "devices": [
//       {
//         "name": "…",
//         "key": "<64 lowercase hex digits>",
//         "role": "brain" | "node",
//         "paired_at": <seconds since the epoch>
//       }
//     ]
//   }
// Readers skip leading byte-order marks, take a missing "devices" as an empty
// list, ignore unknown keys and refuse a key given twice. A save replaces the
// file atomically, so another process reads either the old or the new list.
// `add` keeps one entry per key and at most one brain; a hand-edited file is
// taken as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "duvovo_zazi/pair.hpp"

namespace duvovo_zazi::trust {

namespace fs = std::filesystem;

struct Trusted {
  pair::Device device;
  std::uint64_t paired_at = 0;

  bool operator==(const Trusted&) const = default;
  std::string fingerprint() const { return device.fingerprint(); }
};

class TrustError : public std::runtime_error {
 public:
  // Another brain is listed; carries its name and fingerprint.
  static TrustError brain_already_paired(std::string name, std::string fingerprint);
  const std::string& name() const { return name_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  TrustError(std::string message, std::string name, std::string fingerprint);
  std::string name_;
  std::string fingerprint_;
};

struct Trust {
  std::vector<Trusted> devices;

  bool operator==(const Trust&) const = default;

  // An empty list when the file does not exist; throws std::system_error for
  // other read failures, and for content that does not read a
  // std::runtime_error "{path}: {the reader's text}".
  static Trust load(const fs::path& path);
  static Trust parse(std::string_view text);
  // Creates the folder and replaces the file atomically; throws std::system_error.
  void save(const fs::path& path) const;
  std::string to_text() const;

  // Records a (re-)pairing at `now`: replaces the entry with the same key in
  // place, or appends. Throws TrustError when a different brain is listed.
  void add(const pair::Device& device, std::chrono::system_clock::time_point now);
  bool allows(const Bytes32& key) const;
  // Removes every entry with exactly this fingerprint; true when one went.
  bool revoke(std::string_view fingerprint);
};

// Follows the file for a running daemon: `poll` loads it again when its
// modification time differs from the one last seen (compared exactly), and
// returns the new list for the daemon to swap in under its lock. The daemon
// calls it every `interval`. Not thread-safe; one task owns it.
class Watch {
 public:
  static constexpr std::chrono::seconds interval{5};

  // Remembers the file's modification time now (none when it cannot be read).
  explicit Watch(fs::path path);
  // One turn. On a change that reads, hands the list to `apply` (when given),
  // then prints "список доверенных перечитан: устройств N" — so the line means
  // the list is in force — and returns the list; on a change that does not
  // read, prints "список доверенных не прочитался (…), пробую позже" once and
  // returns nothing, so the list in force stays. Unchanged or missing file:
  // nothing.
  std::optional<Trust> poll(const std::function<void(const Trust&)>& apply = {});

 private:
  fs::path path_;
  std::optional<fs::file_time_type> seen_;
};

}  // namespace duvovo_zazi::trust
