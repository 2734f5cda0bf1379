#include "dedivu_duze/chores/jobs.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze::jobs {
namespace chores_jobs_test {

using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using Clock = std::chrono::system_clock;

Clock::time_point at(std::int64_t s) { return Clock::time_point(std::chrono::seconds(s)); }

// Seconds since the epoch of a UTC calendar time.
std::int64_t utc(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return ::timegm(&t);
}

const char* kOneJob = R"({"jobs": [{"id": "a", "name": "A", "prompt": "p",
  "schedule": {"kind": "every-hours", "hours": 1}, "enabled": true}]})";

TEST(JobsLoad, MissingFileGivesTheSuggestedJobsAndCreatesNothing) {
  TempDir dir;
  Jobs jobs = Jobs::load(dir / "jobs.json");
  EXPECT_EQ(jobs.jobs, Jobs::suggested().jobs);
  EXPECT_FALSE(fs::exists(dir / "jobs.json"));

  ASSERT_EQ(jobs.jobs.size(), 4u);
  const char* ids[] = {"morning-brief", "night-video", "calendar-keeper", "inbox-sweep"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(jobs.jobs[i].id, ids[i]);
    EXPECT_FALSE(jobs.jobs[i].enabled);
    EXPECT_EQ(jobs.jobs[i].last, LastRun{Never{}});
  }
  EXPECT_EQ(jobs.jobs[0].schedule, Schedule{(Daily{8, 30})});
  EXPECT_EQ(jobs.jobs[2].schedule, Schedule{EveryHours{6}});
  EXPECT_EQ(jobs.jobs[2].action, Action::Calendar);
  EXPECT_TRUE(jobs.jobs[1].strong);
}

TEST(JobsLoad, AcceptedFilesAndDefaults) {
  TempDir dir;
  auto file = dir / "jobs.json";

  write_file(file, "{}");
  EXPECT_TRUE(Jobs::load(file).jobs.empty());

  write_file(file, "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kOneJob) + " \n");
  Jobs jobs = Jobs::load(file);
  ASSERT_EQ(jobs.jobs.size(), 1u);
  const Job& j = jobs.jobs[0];
  EXPECT_TRUE(j.context.empty());
  EXPECT_FALSE(j.action);
  EXPECT_FALSE(j.strong);
  EXPECT_FALSE(j.world);
  EXPECT_EQ(j.last, LastRun{Never{}});

  write_file(file, R"({"x": 1, "jobs": [{"id": "b", "name": "B", "prompt": "p", "extra": [1],
    "schedule": {"minute": 5, "kind": "daily", "hour": 7}, "context": ["mail", "calendar"],
    "action": "video", "strong": true, "world": "w", "enabled": false,
    "last": {"state": "failed", "at": 9, "error": "e"}}]})");
  jobs = Jobs::load(file);
  ASSERT_EQ(jobs.jobs.size(), 1u);
  EXPECT_EQ(jobs.jobs[0].schedule, Schedule{(Daily{7, 5})});
  EXPECT_EQ(jobs.jobs[0].context, (std::vector<Context>{Context::Mail, Context::Calendar}));
  EXPECT_EQ(jobs.jobs[0].action, Action::Video);
  EXPECT_EQ(jobs.jobs[0].world, "w");
  EXPECT_EQ(jobs.jobs[0].last, LastRun{(Failed{9, "e"})});
}

TEST(JobsLoad, UnreadableFilesAreErrors) {
  const std::string job_head = R"({"jobs": [{"id": "a", "name": "A", "prompt": "p", )";
  const std::string sched = R"("schedule": {"kind": "every-hours", "hours": 1}, )";
  const std::string cases[] = {
      job_head + sched + "\"last\": {\"state\": \"never\"}}]}",  // no enabled
      R"({"jobs": [{"name": "A", "prompt": "p", )" + sched + R"("enabled": true}]})",
      job_head + R"("enabled": true}]})",  // no schedule
      job_head + sched + R"("enabled": true, "enabled": false}]})",
      job_head + sched + R"("enabled": true, "last": {"state": "ok", "at": 1, "took_s": 2}}]})",
      job_head + sched + R"("enabled": true, "last": {"state": "failed", "error": "e"}}]})",
      job_head + sched + R"("enabled": true, "last": {"state": "gone"}}]})",
      job_head + R"("schedule": {"kind": "weekly"}, "enabled": true}]})",
      job_head + R"("schedule": {"kind": "daily", "hour": 8}, "enabled": true}]})",
      job_head + R"("schedule": {"kind": "daily", "hour": -1, "minute": 0}, "enabled": true}]})",
      job_head + sched + R"("enabled": true, "context": ["weather"]}]})",
      std::string(kOneJob) + " x",
      "{\"jobs\": [], \"n\": \"\xFF\"}",
  };
  TempDir dir;
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write_file(dir / "jobs.json", text);
    EXPECT_THROW(Jobs::load(dir / "jobs.json"), Error);
  }
  fs::create_directory(dir / "folder.json");
  EXPECT_THROW(Jobs::load(dir / "folder.json"), Error);
}

TEST(JobsSave, WritesEveryKeyInOrderAndReadsBack) {
  TempDir dir;
  auto file = dir / "new" / "state" / "jobs.json";
  Jobs jobs;
  jobs.jobs.push_back(Jobs::suggested().jobs[1]);
  jobs.jobs[0].world = "Лес";
  jobs.jobs[0].last = Ok{100, 7, "готово"};
  jobs.save(file);  // creates the missing folders

  EXPECT_EQ(read_file(file), R"({
  "jobs": [
    {
      "id": "night-video",
      "name": "Ночная сборка роликов",
      "prompt": "Придумай короткий ролик для соцсетей на завтра.",
      "schedule": {
        "kind": "daily",
        "hour": 3,
        "minute": 0
      },
      "context": [],
      "action": "video",
      "strong": true,
      "world": "Лес",
      "enabled": false,
      "last": {
        "state": "ok",
        "at": 100,
        "took_s": 7,
        "said": "готово"
      }
    }
  ]
})");
  EXPECT_EQ(Jobs::load(file).jobs, jobs.jobs);

  Jobs all = Jobs::suggested();
  all.jobs[3].last = Failed{5, "нет сети"};
  all.save(file);
  EXPECT_EQ(Jobs::load(file).jobs, all.jobs);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(JobsSave, AnUnreadableFileIsSetAsideBeforeTheFirstSave) {
  TempDir dir;
  auto file = dir / "jobs.json";
  write_file(file, "{\"jobs\": [oops");
  Jobs jobs = Jobs::load_or_suggested(file);
  EXPECT_EQ(jobs.jobs, Jobs::suggested().jobs);
  EXPECT_EQ(read_file(file), "{\"jobs\": [oops");  // loading touches nothing

  ASSERT_TRUE(jobs.toggle("inbox-sweep", true));
  jobs.save(file);
  jobs.save(file);  // the second save replaces the new file as usual

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("jobs.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "{\"jobs\": [oops");
  EXPECT_TRUE(Jobs::load(file).get("inbox-sweep")->enabled);

  // A readable file is simply replaced.
  Jobs fine = Jobs::load_or_suggested(file);
  fine.save(file);
  int count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++count;
  EXPECT_EQ(count, 2);
}

TEST(Jobs, ToggleMarkAndGetFindTheFirstJobWithTheId) {
  Jobs jobs = Jobs::suggested();
  jobs.jobs.push_back(jobs.jobs[0]);  // a second job with the same id
  EXPECT_TRUE(jobs.toggle("morning-brief", true));
  EXPECT_TRUE(jobs.jobs[0].enabled);
  EXPECT_FALSE(jobs.jobs[4].enabled);
  EXPECT_FALSE(jobs.toggle("Morning-brief", true));
  EXPECT_FALSE(jobs.toggle("", true));

  jobs.mark("morning-brief", Ok{1, 2, "x"});
  EXPECT_EQ(jobs.get("morning-brief"), &jobs.jobs[0]);
  EXPECT_EQ(jobs.jobs[0].last, LastRun{(Ok{1, 2, "x"})});
  EXPECT_EQ(jobs.jobs[4].last, LastRun{Never{}});
  Jobs before = jobs;
  jobs.mark("nobody", Failed{1, "e"});
  EXPECT_EQ(jobs.jobs, before.jobs);
  EXPECT_EQ(jobs.get("nobody"), nullptr);
}

TEST(Jobs, SnapshotHoldsTheFileDataWithSortedKeys) {
  Jobs jobs = Jobs::suggested();
  jobs.jobs[0].last = Failed{3, "e"};
  auto snap = jobs.to_json();
  ASSERT_TRUE(snap.is_array());
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0].dump(), R"({"action":null,"context":["calendar","mail"],"enabled":false,"id":"morning-brief",)"
                            R"("last":{"at":3,"error":"e","state":"failed"},"name":"Утренняя сводка","prompt":")" +
                                jobs.jobs[0].prompt +
                                R"(","schedule":{"hour":8,"kind":"daily","minute":30},"strong":false,"world":null})");
  EXPECT_EQ(snap, common::json::Json::parse(jobs.to_file())["jobs"]);
}

Job job(Schedule s, LastRun last = Never{}) {
  Job j;
  j.id = "j";
  j.schedule = s;
  j.enabled = true;
  j.last = std::move(last);
  return j;
}

TEST(JobsDue, DailyAndEveryHoursRulesInLocalTime) {
  // Moscow has no daylight saving: local = UTC + 3.
  auto msk = [](int h, int mi) { return utc(2024, 5, 1, h, mi) - 3 * 3600; };
  const std::uint64_t run_0830 = msk(8, 30);
  struct Case {
    const char* what;
    Schedule schedule;
    LastRun last;
    std::int64_t now;
    bool due;
  };
  const Case cases[] = {
      {"daily at its minute", Daily{8, 30}, Never{}, msk(8, 30), true},
      {"daily inside the window", Daily{8, 30}, Never{}, msk(8, 34), true},
      {"daily a minute early", Daily{8, 30}, Never{}, msk(8, 29), false},
      {"daily past the window", Daily{8, 30}, Never{}, msk(8, 35), false},
      {"daily another hour", Daily{8, 30}, Never{}, msk(9, 31), false},
      {"daily just run", Daily{8, 30}, Ok{run_0830, 1, ""}, msk(8, 31), false},
      {"daily ran exactly six hours ago", Daily{8, 30}, Ok{run_0830 - 21600 + 60, 1, ""}, msk(8, 31), false},
      {"daily ran over six hours ago", Daily{8, 30}, Failed{run_0830 - 21601 + 60, "e"}, msk(8, 31), true},
      {"daily yesterday", Daily{8, 30}, Ok{run_0830 - 86400, 1, ""}, msk(8, 32), true},
      {"daily window at the hour's end", Daily{8, 57}, Never{}, msk(8, 59), true},
      {"daily window does not wrap", Daily{8, 57}, Never{}, msk(9, 0), false},
      {"daily hour out of range", Daily{24, 0}, Never{}, msk(0, 0), false},
      {"daily minute out of range", Daily{8, 60}, Never{}, msk(9, 0), false},
      {"daily minute near u32 max", Daily{8, 0xFFFFFFFE}, Never{}, msk(8, 1), false},
      {"every-hours never run", EveryHours{6}, Never{}, msk(3, 0), true},
      {"every-hours zero", EveryHours{0}, Ok{run_0830, 1, ""}, msk(8, 30), true},
      {"every-hours not yet", EveryHours{6}, Ok{run_0830, 1, ""}, msk(14, 29), false},
      {"every-hours exactly", EveryHours{6}, Failed{run_0830, "e"}, msk(14, 30), true},
      {"every-hours last run in the future", EveryHours{1}, Ok{run_0830 + 7200, 1, ""}, msk(9, 30), false},
      {"every-hours huge", EveryHours{0xFFFFFFFF}, Never{}, msk(8, 30), false},
  };
  EnvGuard tz("TZ", "Europe/Moscow");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Jobs jobs;
    jobs.jobs.push_back(job(c.schedule, c.last));
    auto local = local_time(at(c.now));
    EXPECT_EQ(jobs.due(at(c.now), local.hour, local.minute).size(), c.due ? 1u : 0u);
    jobs.jobs[0].enabled = false;
    EXPECT_TRUE(jobs.due(at(c.now), local.hour, local.minute).empty());
  }
  ::tzset();
}

TEST(JobsDue, ChecksEveryMinuteRunADailyJobOncePerDay) {
  // A day of minute checks, marking each run as the runner does. The clock
  // skips 02:xx on 10 Mar 2024 in New York and repeats 01:xx on 3 Nov 2024.
  struct Case {
    const char* tz;
    std::int64_t day_start;  // local midnight
    Daily at;
    int runs;
  };
  const Case cases[] = {
      {"America/New_York", utc(2024, 3, 10, 5, 0), Daily{2, 30}, 0},
      {"America/New_York", utc(2024, 11, 3, 4, 0), Daily{1, 30}, 1},
      {"America/New_York", utc(2024, 6, 1, 4, 0), Daily{8, 30}, 1},
      {"Europe/Moscow", utc(2024, 5, 1, 0, 0) - 3 * 3600, Daily{23, 58}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EnvGuard tz("TZ", c.tz);
    Jobs jobs;
    jobs.jobs.push_back(job(c.at));
    int runs = 0;
    for (std::int64_t t = c.day_start; t < c.day_start + 25 * 3600; t += 60) {
      auto local = local_time(at(t));
      for (const Job* j : jobs.due(at(t), local.hour, local.minute)) {
        ++runs;
        jobs.mark(j->id, Ok{static_cast<std::uint64_t>(t), 0, ""});
      }
    }
    EXPECT_EQ(runs, c.runs);
  }
  ::tzset();
}

}  // namespace chores_jobs_test
}  // namespace dedivu_duze::jobs
