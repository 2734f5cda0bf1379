// Control actions a node sends as {id, action}: "job:<id>" with on, off or run,
// or a component id with start, stop, restart or install. The callback only
// checks the request and starts the action as a task of its own; the outcome
// shows in the snapshots and in the daemon's printed lines, never on the link.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dedivu_duze/chores/jobs.hpp"
#include "dedivu_duze/components/supervisor.hpp"
#include "duvovo_zazi/channel/channel.hpp"

namespace virezov {

// The jobs store behind its lock, with the file it is saved to. Nobody holds
// the lock while a job runs.
struct SharedJobs {
  SharedJobs(dedivu_duze::jobs::Jobs j, std::filesystem::path p) : jobs(std::move(j)), path(std::move(p)) {}
  std::mutex lock;
  dedivu_duze::jobs::Jobs jobs;
  std::filesystem::path path;
  // Ids of the jobs being run: a second run of one of them is not started
  // (two calendar keepers on the same facts would make every change twice).
  std::set<std::string> running;
};

// Loads the store (the suggested jobs when the file is missing or unreadable)
// and puts the "jobs" snapshot.
std::shared_ptr<SharedJobs> open_jobs(std::filesystem::path path, duvovo_zazi::channel::Snapshots& snapshots);

// Sets a job on or off, saves the store and refreshes "jobs". An unknown id
// changes nothing; a failed save is printed and the job keeps its old state,
// in memory and in the snapshot. Blocks on the file.
void toggle_job(SharedJobs& jobs, duvovo_zazi::channel::Snapshots& snapshots, const std::string& id, bool on);

// Runs a component action (start, stop, restart, install) to its end and
// prints its outcome line; blocks. The daemon's is the supervisor's
// `component_action`.
using ComponentAct = std::function<void(const std::string& action, const std::string& id)>;
// The supervisor's `component_action` on `supervisor`.
ComponentAct supervisor_actions(std::shared_ptr<dedivu_duze::supervisor::Supervisor> supervisor);

// Runs a job now, whatever its schedule and switch (the daemon's runs
// `virezov::run_job`); never throws.
using RunJob = std::function<boost::asio::awaitable<void>(std::string job_id)>;

// The `commands` callback. Accepted actions start on `ex` (their blocking
// parts on the blocking pool) and the callback returns at once.
duvovo_zazi::channel::Commands commands(boost::asio::any_io_executor ex, std::vector<std::string> component_ids,
                                        std::shared_ptr<SharedJobs> jobs,
                                        std::shared_ptr<duvovo_zazi::channel::Snapshots> snapshots,
                                        ComponentAct act, RunJob run);

}  // namespace virezov
