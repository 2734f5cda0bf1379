// The services a daemon started, noted in its state folder so that the next
// daemon can end those that outlived it.
//
// A daemon that is killed outright (kill -9, the out-of-memory killer) cannot
// end its children: they run on in process groups of their own, holding their
// ports and their memory, and the next daemon would not know their pids. So
// each service child is noted when it has been spawned (its component, pid,
// start time and command) and struck out once it has ended. At start-up,
// before any component starts, `end_leftovers` ends every noted process that
// still runs as that very process: the same pid with the same start time,
// whatever its command line has become (a service started through a script
// runs as the script's interpreter, or as the program the script execs). A
// pid that has since gone to another process has another start time and is
// never signalled. The command is noted for whoever reads the file.
//
// The file is one pretty JSON object, component id to
// {"pid": …, "started": "…", "command": ["program", "arg", …]}, replaced
// atomically (0600) at every change. Only the daemon that holds the state
// folder writes it.
//
// Thread-safety: one `Children` may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace dedivu_duze::process {

struct NotedChild {
  std::string id;  // the component
  std::uint32_t pid = 0;
  std::string started;               // platform::start_time of the pid
  std::vector<std::string> command;  // the program and its arguments as spawned
  bool operator==(const NotedChild&) const = default;
};

// The daemon's file in the state folder: "serve.children.json".
inline std::filesystem::path children_file(const std::filesystem::path& state) { return state / "serve.children.json"; }

class Children {
 public:
  explicit Children(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  // Notes the running child `pid` of the component `id`, spawned with
  // `command`, in place of any earlier one of that component. A pid that no
  // longer runs is not noted. Throws std::system_error when the file cannot
  // be written.
  void add(std::string_view id, std::uint32_t pid, std::vector<std::string> command);
  // Strikes out the child of `id` when it is `pid`. Throws like `add`.
  void remove(std::string_view id, std::uint32_t pid);
  // What the file notes, in id order; a missing or unreadable file notes nothing.
  std::vector<NotedChild> noted() const;

  // Ends, with its process group, every noted process that still runs with its
  // noted start time (see `end_groups`), then notes nothing.
  // Returns those it signalled. Blocks up to about 15 s; throws like `add`.
  std::vector<NotedChild> end_leftovers(common::Clock& clock);

 private:
  void write(const std::vector<NotedChild>& children);

  std::filesystem::path file_;
  mutable std::mutex m_;
};

// Ends the processes `pids` and what each started, all at once: TERM to each
// process group (to the pid alone when it leads none), up to 10 s for them to
// go, then KILL the same way to those left and up to 5 s more. Returns the pids
// that outlived both. Blocks; never throws.
std::vector<std::uint32_t> end_groups(std::vector<std::uint32_t> pids, common::Clock& clock) noexcept;

}  // namespace dedivu_duze::process
