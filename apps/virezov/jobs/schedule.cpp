#include "jobs/schedule.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "loops.hpp"

namespace virezov {

using namespace std::chrono_literals;

boost::asio::awaitable<void> schedule(std::shared_ptr<const JobRunner> runner) {
  for (;;) {
    co_await sleep_for(runner->context.clock, 60s);
    const auto now = runner->context.clock.now();
    const auto local = dedivu_duze::jobs::local_time(now);
    // Off the I/O thread: a toggle may hold the store's lock while it writes.
    auto due = co_await common::blocking([&] {
      std::vector<std::string> ids;
      std::lock_guard g(runner->jobs->lock);
      for (const auto* job : runner->jobs->jobs.due(now, local.hour, local.minute)) ids.push_back(job->id);
      return ids;
    });
    if (due.empty()) continue;
    Pass pass;
    for (auto& id : due) co_await run_job(*runner, std::move(id), &pass);
    co_await end_pass(*runner, pass);
  }
}

}  // namespace virezov
