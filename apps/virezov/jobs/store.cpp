#include "jobs/store.hpp"

#include <exception>

#include "common/out.hpp"

namespace virezov {

namespace channel = duvovo_zazi::channel;
using dedivu_duze::jobs::Jobs;

std::shared_ptr<SharedJobs> open_jobs(std::filesystem::path path, channel::Snapshots& snapshots) {
  auto shared = std::make_shared<SharedJobs>(Jobs::load_or_suggested(path), std::move(path));
  std::lock_guard g(shared->lock);
  snapshots.put("jobs", shared->jobs.to_json());
  return shared;
}

void toggle_job(SharedJobs& jobs, channel::Snapshots& snapshots, const std::string& id, bool on) {
  std::lock_guard g(jobs.lock);
  const auto* job = jobs.jobs.get(id);
  if (!job) return;
  const bool was = job->enabled;
  jobs.jobs.toggle(id, on);
  try {
    jobs.jobs.save(jobs.path);
  } catch (const std::exception& e) {
    jobs.jobs.toggle(id, was);
    common::out::line("задача {}: не сохранилась — {}", id, e.what());
    return;
  }
  snapshots.put("jobs", jobs.jobs.to_json());
}

}  // namespace virezov
