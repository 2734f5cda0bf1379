// The component supervisor: one `Component` per manifest of a set, each with
// its mutable `State` (status, log ring, pid, restarts, ...), walked in
// dependency order.
//
// Built once per process (the daemon at start-up, a one-shot command for
// itself) and shared; its map, order and runtime variables never change after
// construction, only the components' states do. Every component starts
// stopped, not desired, with its installation not yet known; nothing is kept
// across processes.
//
// Thread-safety: each State sits behind its own mutex, held only to copy or
// change fields (never across a probe, a child process or a sleep, and never two
// components' at once), so any thread may call any method. `probe` and
// `probe_all` run command probes of up to 10 s each: call them from blocking
// threads.
//
// Runs: `State::run` numbers the component's runs. Whoever starts or stops a
// component begins a new run; a loop of an older run writes through the
// run-checked `set_status`/`update`, which drop the write once a newer run has
// begun, so a stale loop never overwrites a newer state.
//
// Supervision: `start` gives a service two threads of its own, the supervise
// loop (spawn, wait, restart by policy with a doubling pause) and, with a
// health entry, the health loop; each child's output is pumped into the ring
// by one thread per stream. Their waits go through the supervisor's Clock. The
// actions `start`, `stop`, `restart` and `install` on one component run one at
// a time (a second waits for the first); `stop`, `restart` and `install` block
// for as long as they take (a stop up to about 15 s, an install without
// limit), so the daemon runs them on blocking threads.
//
// Implemented in supervisor.cpp and supervise.cpp (the actions on components and
// the loops behind a started service).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/broadcast.hpp"
#include "common/child.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "dedivu_duze/components/children.hpp"
#include "dedivu_duze/components/logs.hpp"
#include "dedivu_duze/components/manifest.hpp"
#include "dedivu_duze/components/manifest_set.hpp"
#include "dedivu_duze/components/process.hpp"
#include "dedivu_duze/components/status.hpp"
#include "dedivu_duze/settings/mode.hpp"

namespace dedivu_duze::supervisor {

using manifest::Manifest;
using manifest::Variables;

inline constexpr std::size_t kLogLimit = 500;
inline constexpr std::chrono::seconds kProbeLimit{10};

// The mutable part of one component.
struct State {
  Status status = Status::stopped();
  logs::Buffer logs{kLogLimit};
  std::optional<std::uint32_t> pid;            // the running child
  std::optional<common::Clock::Mono> started;  // when the last child was spawned
  std::uint32_t restarts = 0;                  // restarts after the child ended
  bool desired = false;                        // meant to run
  std::optional<bool> installed;               // the last probe; none before the first
  std::uint64_t run = 0;                       // see "Runs" above
};

class Component {
 public:
  explicit Component(Manifest m) : manifest_(std::move(m)) {}
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const Manifest& manifest() const { return manifest_; }
  const std::string& id() const { return manifest_.id; }

  // Calls f(State&) under the component's lock and returns what f returns.
  // f must not block or call back into the supervisor.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(m_);
    return f(state_);
  }
  // Like with_state, but only while the state is still in run `run`: returns
  // false (and leaves the state alone) once a newer run has begun.
  template <class F>
  bool update(std::uint64_t run, F&& f) {
    std::lock_guard lock(m_);
    if (state_.run != run) return false;
    f(state_);
    return true;
  }

 private:
  friend class Supervisor;
  const Manifest manifest_;
  std::mutex m_;
  State state_;
  std::mutex actions_;  // held for the whole of one start, stop, restart or install
};

// A change announced on the supervisor's event feed.
struct Event {
  enum class Kind { Status, Log } kind;
  std::string id;
  Status status = Status::stopped();  // Kind::Status
  logs::Line line;                    // Kind::Log
};

// A broadcast of events to whoever subscribed. Sending never blocks; with no
// subscriber an event is dropped, and a subscriber that falls 256 events behind
// loses the oldest.
using Events = common::Broadcast<Event>;

// One row of the status view.
struct ComponentView {
  std::string id;
  std::string name;
  manifest::Kind kind;
  std::optional<std::string> description;
  std::optional<std::string> explain;
  Status status = Status::stopped();
  std::optional<bool> installed;
  std::optional<std::uint32_t> pid;
  std::uint32_t restarts = 0;
  std::uint64_t vram_mb = 0;
  std::uint64_t ram_mb = 0;
  std::vector<std::string> depends_on;
  std::vector<manifest::Mode> modes;

  // An object with sorted keys, "depends_on" first, "vram_mb" last.
  common::json::Json to_json() const;
};
// The views as a JSON array, in the given order.
common::json::Json to_json(const std::vector<ComponentView>& views);

// An installation that did not leave the component present; the text is the
// reason its Failed status carries.
class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // Orders the set (throws error::Error DependencyCycle when it cannot) and
  // makes every component. Nothing is probed or started. Every child (probe,
  // installer, service, health command) is launched with `launch`. With
  // `children`, every service child is noted there while it runs, so that a
  // later daemon can end it should this process be killed.
  static std::shared_ptr<Supervisor> create(const manifest::ManifestSet& set, Variables vars, process::Launch launch,
                                            common::Clock& clock = common::Clock::system(),
                                            std::shared_ptr<process::Children> children = nullptr);

  // Component ids in start order.
  const std::vector<std::string>& order() const { return order_; }
  const Variables& vars() const { return vars_; }
  const process::Launch& launch() const { return launch_; }
  common::Clock& clock() const { return clock_; }
  Events& events() { return events_; }

  // Throws error::Error UnknownComponent.
  std::shared_ptr<Component> component(std::string_view id) const;

  void emit_status(std::string_view id, Status status);
  // Stores the status and announces it; an equal status is left alone.
  void set_status(Component& c, Status status);
  // The same, only while `c` is still in run `run`; false when the write was dropped.
  bool set_status(Component& c, Status status, std::uint64_t run);

  // Appends a line to the component's ring and announces it.
  void log(Component& c, logs::Stream stream, std::string_view text);
  // The component's ring, oldest first. Throws error::Error UnknownComponent.
  std::vector<logs::Line> logs(std::string_view id) const;

  // Whether the component is present on this machine. No probe: true. A path
  // probe: the expanded path exists. A command probe: the child ends with
  // status 0 within 10 s (at the limit it is killed; a failure to start, a
  // non-zero status or a signal all read as false). Blocks.
  //
  // A command probe that ran to its end is not run again while the same
  // command would run the same program file: its resolved path, size and
  // modification time, and those of the arguments that are absolute paths,
  // unchanged. Then its last result stands. A missing program file, a run cut
  // at the limit, and an installation of any component all mean a new run.
  bool probe(const Component& c) const;
  // Probes every component in start order, records `installed`, and moves a
  // NotInstalled, Ready or Stopped status to NotInstalled (absent), Ready (a
  // tool) or Stopped (a service). Other statuses belong to the loops and stay.
  void probe_all();
  // One row per component, in start order, each copied under its own lock.
  std::vector<ComponentView> view() const;

  // Marks the service desired and starts its supervise loop and, with a health
  // entry, its health loop; returns without waiting for the process. A service
  // already desired is left alone. Throws error::Error UnknownComponent, or
  // NotAService for a tool.
  void start(std::string_view id);
  // Ends the service: no longer desired, its child (or, with none stored, the
  // program that listens on its tcp health port and runs its very start
  // command) ended with its process group, status Stopped. A program of any
  // other command on that port is left alone and noted in the ring. A tool is
  // left as it is. Throws error::Error UnknownComponent, or Stop when the
  // process outlives TERM and KILL (its status and pid then stay).
  void stop(std::string_view id);
  // stop, a 2 s pause, start; a failed stop is the result and nothing starts.
  void restart(std::string_view id);
  // Installs by the manifest's method for this platform, probes, records
  // `installed` and leaves the status Stopped when the component is present.
  // Without an install block nothing happens. Throws error::Error
  // UnknownComponent, or InstallError with the reason of the Failed status.
  void install(std::string_view id);
  // Starts, in start order, every service of `set`'s selection for `role`
  // (with what it depends on). The first error ends the walk and is thrown.
  void start_mode(const manifest::ManifestSet& set, manifest::Mode role);

  // For leaving the process: ends every child this supervisor started and
  // still records, each with its process group (TERM to all, up to 10 s for
  // them to go, then KILL to those left and up to 5 s more), and marks every
  // component not desired so that no loop starts one again. Nothing is looked
  // up: a process it did not start itself (a leftover on a health port,
  // another daemon's child) is never touched. Takes no action lock, so an
  // install or stop in progress does not hold it up. Blocks; never throws.
  void end_children() noexcept;

  // Waits up to `limit` until no loop or output pump of this supervisor runs;
  // true when none does.
  bool wait_tasks(std::chrono::milliseconds limit);

 private:
  Supervisor(Variables vars, process::Launch launch, common::Clock& clock, std::shared_ptr<process::Children> children)
      : vars_(std::move(vars)), launch_(std::move(launch)), clock_(clock), children_(std::move(children)) {}

  void start_locked(const std::shared_ptr<Component>& c);
  void stop_locked(Component& c);
  void supervise_loop(const std::shared_ptr<Component>& c, std::uint64_t run);
  void health_loop(const std::shared_ptr<Component>& c, std::uint64_t run);
  // Appends a supervisor line to the ring while `c` is in run `run`.
  void note(Component& c, std::uint64_t run, std::string_view text);
  // Runs `body` on a thread of its own, counted until it returns.
  template <class F>
  void spawn_task(F body);

  // Held shared by a supervise loop from its last look at its run until the
  // pid of the child it spawned is stored, and alone by end_children: a child
  // spawned while the process leaves is either seen and ended or never spawned.
  std::shared_mutex spawn_m_;

  std::mutex tasks_m_;
  std::condition_variable tasks_cv_;
  std::size_t tasks_ = 0;

  // The last finished run of each component's command probe (by id): what it
  // ran, the state of its files then, and its result.
  struct ProbeRun {
    std::vector<std::string> ran;
    bool installed = false;
  };
  mutable std::mutex probes_m_;
  mutable std::unordered_map<std::string, ProbeRun> probes_;

  std::unordered_map<std::string, std::shared_ptr<Component>> components_;
  std::vector<std::string> order_;
  const Variables vars_;
  const process::Launch launch_;
  common::Clock& clock_;
  const std::shared_ptr<process::Children> children_;  // may be null
  Events events_;
};

// The explanation of a status for people: for NotInstalled "{name} не
// установлен на этой машине"; for Unhealthy and Failed "{explain} ({reason})",
// or the reason alone without an `explain`; none otherwise.
std::optional<std::string> explain_for(const Manifest& m, const Status& status);

// The install command for this platform: `macos`, else `cmd`, else "brew"
// "install" <formula>; none without any of them.
std::optional<manifest::Command> install_command(const manifest::Install& install);

// Runs one control action on a component ("start", "stop", "install"; any
// other text restarts) and returns its outcome line: "{action} {id}: готово",
// or "{action} {id}: не вышло — {reason}". Blocks like the action.
std::string run_action(Supervisor& s, std::string_view action, std::string_view id);
// run_action, with the outcome line printed on standard output.
void component_action(Supervisor& s, std::string_view action, std::string_view id);

// Copies a child's output pipe into the component's ring, line by line, until
// the end of the stream or a read error; then ends silently. Blocks its thread.
void pump(Supervisor& s, Component& c, common::Fd pipe, logs::Stream stream);

}  // namespace dedivu_duze::supervisor
