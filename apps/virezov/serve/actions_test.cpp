/*
 * Drives the commands callback on an io_context that nothing runs until settle, with the component
 * action and the job run replaced by recorders. Each case checks the returned text, what was
 * recorded, and that stdout stays empty. The other tests check that switching a job saves
 * jobs.json and refreshes the "jobs" snapshot. They also check that a save that fails leaves both
 * untouched and prints one line.
 */
#include "serve/actions.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace serve_actions_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using duvovo_zazi::channel::Snapshots;
namespace fs = std::filesystem;

struct Actions {
  testsupport::TempDir dir;
  asio::io_context io;
  std::shared_ptr<Snapshots> snapshots = Snapshots::make();
  // open_jobs takes the snapshots, so snapshots must be declared, and so built, before jobs.
  std::shared_ptr<virezov::SharedJobs> jobs = virezov::open_jobs(dir / "jobs.json", *snapshots);
  std::mutex m;
  std::vector<std::string> acted;  // "action id" and "run id"

  duvovo_zazi::channel::Commands callback() {
    return virezov::commands(
        io.get_executor(), {"ollama", "node"}, jobs, snapshots,
        [this](const std::string& action, const std::string& id) {
          // The lock is needed because a component action runs on the blocking pool, not on the io
          // thread.
          std::lock_guard g(m);
          acted.push_back(action + " " + id);
        },
        [this](std::string id) -> asio::awaitable<void> {
          std::lock_guard g(m);
          acted.push_back("run " + id);
          co_return;
        });
  }
  // Runs the started tasks to their end.
  void settle() {
    // restart is required because a previous run_for leaves the io_context stopped.
    io.restart();
    io.run_for(20s);  // returns once every started task has ended
  }
};

TEST(Commands, AnswersAndStartedActions) {
  struct Case {
    std::string id, action;
    std::optional<std::string> answer;
    std::vector<std::string> acted;
  };
  // The cases cover case-sensitivity ("Ollama", "ON"), a bare "job" taken as a component id,
  // component verbs refused on jobs, runs of job names the store lacks, and an empty job name
  // accepted with nothing recorded.
  const Case cases[] = {
      {"ollama", "restart", std::nullopt, {"restart ollama"}},
      {"node", "install", std::nullopt, {"install node"}},
      {"ollama", "kill", "неизвестное действие: kill", {}},
      {"Ollama", "start", "нет такого компонента: Ollama", {}},
      {"job", "on", "нет такого компонента: job", {}},
      {"job:morning-brief", "start", "неизвестное действие над задачей: start", {}},
      {"job:morning-brief", "ON", "неизвестное действие над задачей: ON", {}},
      {"job:nobody", "run", std::nullopt, {"run nobody"}},
      {"job:night-video", "run", std::nullopt, {"run night-video"}},
      {"job:", "on", std::nullopt, {}},
      {"job:nobody", "off", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.action);
    // A fresh Actions per case, so no case's tasks or files reach the next.
    Actions a;
    auto cb = a.callback();
    testing::internal::CaptureStdout();
    EXPECT_EQ(cb(c.id, c.action), c.answer);
    a.settle();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.acted, c.acted);
    // The callback itself prints nothing: a component action prints its
    // own outcome line, and a job switch prints only a failed save.
    EXPECT_EQ(out, "");
    // No job was switched, so nothing was written.
    EXPECT_FALSE(fs::exists(a.dir / "jobs.json"));
  }
}

TEST(Commands, JobOnSavesTheStoreAndRefreshesTheSnapshot) {
  Actions a;
  auto cb = a.callback();
  // Before any switch, the snapshot already holds the suggested jobs and no jobs.json exists.
  EXPECT_EQ(common::json::Json(a.snapshots->get("jobs")), dedivu_duze::jobs::Jobs::suggested().to_json());

  EXPECT_EQ(cb("job:inbox-sweep", "on"), std::nullopt);
  a.settle();
  auto saved = dedivu_duze::jobs::Jobs::load(a.dir / "jobs.json");
  EXPECT_TRUE(saved.get("inbox-sweep")->enabled);
  EXPECT_FALSE(saved.get("morning-brief")->enabled);
  EXPECT_EQ(common::json::Json(a.snapshots->get("jobs")), saved.to_json());
  EXPECT_TRUE(a.snapshots->get("jobs")[3]["enabled"]);

  EXPECT_EQ(cb("job:inbox-sweep", "off"), std::nullopt);
  a.settle();
  EXPECT_FALSE(dedivu_duze::jobs::Jobs::load(a.dir / "jobs.json").get("inbox-sweep")->enabled);
  EXPECT_FALSE(a.snapshots->get("jobs")[3]["enabled"]);
}

TEST(Commands, AFailedSaveKeepsTheOldStateAndIsPrinted) {
  testsupport::TempDir dir;
  // A plain file where a folder is needed makes every save of jobs.json fail.
  testsupport::write_file(dir / "file", "");
  auto snapshots = Snapshots::make();
  auto jobs = virezov::open_jobs(dir / "file" / "jobs.json", *snapshots);
  const auto before = snapshots->get("jobs");

  testing::internal::CaptureStdout();
  // toggle_job is called directly, with no executor, so its printed line is captured
  // synchronously.
  virezov::toggle_job(*jobs, *snapshots, "morning-brief", true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("задача morning-brief: не сохранилась — ")) << out;
  EXPECT_EQ(snapshots->get("jobs"), before);
  EXPECT_FALSE(jobs->jobs.get("morning-brief")->enabled);
}

}  // namespace serve_actions_test
