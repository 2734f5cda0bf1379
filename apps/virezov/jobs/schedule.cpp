#include "jobs/schedule.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "serve/loops.hpp"

namespace virezov {

using namespace std::chrono_literals;

boost::asio::awaitable<void> schedule(std::shared_ptr<const JobRunner> runner) {
  for (;;) {
    co_await sleep_for(*runner->clock, 60s);
    const auto now = runner->clock->now();
    const auto local = dedivu_duze::jobs::local_time(now);
    std::vector<std::string> due;
    {
      std::lock_guard g(runner->jobs->lock);
      for (const auto* job : runner->jobs->jobs.due(now, local.hour, local.minute)) due.push_back(job->id);
    }
    for (auto& id : due) co_await run_job(*runner, std::move(id));
  }
}

}  // namespace virezov
