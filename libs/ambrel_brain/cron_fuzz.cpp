// Fuzz target: whatever the runtime's "cron list --json" prints, reading it
// gives jobs (each named by its name when that is not blank, else by its id)
// and never throws, and the jobs are published as one JSON array of objects.
#include <cstdint>
#include <string_view>

#include "ambrel_brain/cron.hpp"
#include "common/unicode.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cron = ambrel_brain::cron;
  auto jobs = cron::parse(fuzz::text(data, size));
  for (const auto& job : jobs)
    fuzz::check(job.name == job.id || !common::unicode::trim(job.name).empty(), "a job shown by a blank name");
  auto published = cron::to_json(jobs);
  fuzz::check(published.is_array() && published.size() == jobs.size(), "the jobs are not published one by one");
  (void)common::json::compact(published);
  return 0;
}
