// The jobs store as the daemon shares it between the scheduler, the control
// actions and the runs: the store behind its lock, with the file it is saved
// to, and the shape of "run this job now".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dedivu_duze/chores/jobs.hpp"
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

// Runs a job now, whatever its schedule and switch (the daemon's runs
// `virezov::run_job`); never throws.
using RunJob = std::function<boost::asio::awaitable<void>(std::string job_id)>;

}  // namespace virezov
