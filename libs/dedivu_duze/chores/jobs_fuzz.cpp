// Fuzz target: whatever "jobs.json" holds, reading it gives the jobs or a
// refusal (a JSON fault placed inside the text, or the store's own fault);
// jobs that read are written and read back as the same jobs, and the due rule
// and the snapshot take them at any hour.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "dedivu_duze/chores/jobs.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jobs = dedivu_duze::jobs;
  std::string_view text = fuzz::text(data, size);
  jobs::Jobs read;
  try {
    read = jobs::parse(text);
  } catch (const common::json::Error& e) {
    fuzz::positioned(e, text);
    return 0;
  } catch (const jobs::Error& e) {
    fuzz::check(*e.what() != '\0', "a refusal without a text");
    return 0;
  }
  jobs::Jobs back;
  try {
    back = jobs::parse(read.to_file());
  } catch (const std::exception&) {
    fuzz::fault("jobs written do not read back");
  }
  fuzz::check(back.jobs == read.jobs, "jobs written read back as other jobs");
  (void)read.to_json();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (unsigned hour : {0u, 9u, 23u}) (void)read.due(now, hour, 30);
  return 0;
}
