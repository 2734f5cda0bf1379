#include "jobs/run.hpp"

#include <chrono>
#include <exception>

#include "common/blocking.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/chores/calendar.hpp"
#include "dedivu_duze/chores/facts.hpp"
#include "dedivu_duze/chores/mail.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "jobs/brief.hpp"
#include "jobs/calendar.hpp"
#include "jobs/reel.hpp"
#include "work/agent.hpp"

namespace virezov {

namespace jobs = dedivu_duze::jobs;
namespace facts = dedivu_duze::facts;

const std::string_view kCalendarInstruction =
    "Если календарь надо поменять, верни только JSON без пояснений: {\"changes\": [{\"action\": \"create\", "
    "\"title\": \"название\", \"start\": 1786500000, \"end\": 1786503600}]}. Время — секунды эпохи. Кроме create "
    "бывают move (нужны id, start, end) и cancel (нужен id). Менять нечего — верни {\"changes\": []}.";

JobRunner job_runner(dedivu_duze::config::Config settings, std::shared_ptr<SharedJobs> jobs,
                     std::shared_ptr<duvovo_zazi::channel::Snapshots> snapshots,
                     const dedivu_duze::context::Context& context) {
  auto agent = [settings, context] { return brain(settings, context); };
  return JobRunner{std::move(settings), context, std::move(jobs), std::move(snapshots), std::move(agent)};
}

namespace {

std::uint64_t seconds_since_epoch(const common::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// What a reel job's record says while its reel is shot, and after a daemon
// that died shooting it.
constexpr std::string_view kReelCut = "ролик снимался, и запуск оборвался";

// The agent's text, or the failure's.
struct Asked {
  bool ok = false;
  std::string text;
};

// The reel of a video job, on one blocking thread from the scenario to the
// delivery: the shoot's spending task belongs to the thread that runs it.
boost::asio::awaitable<Outcome> reel(const JobRunner& r, const jobs::Job& job, std::string answer) {
  Outcome made;
  try {
    made = co_await common::blocking([&] { return make_reel(r.settings, r.context, answer, job.world); });
  } catch (const std::exception& e) {
    // The reel's thread itself broke down (make_reel turns every failure of
    // the reel into a text): the run is recorded as failed all the same.
    made = {false, fmt::format("ролик сорвался: {}", e.what())};
  } catch (...) {
    made = {false, "ролик сорвался"};
  }
  co_return made;
}

boost::asio::awaitable<Outcome> act(const JobRunner& r, const jobs::Job& job, const std::string& prompt) {
  ambrel_brain::router::Request request{prompt, true, false, job.strong};
  Asked asked;
  try {
    asked = co_await common::blocking([&]() -> Asked {
      try {
        auto agent = r.agent();
        auto answer = agent.ask(ambrel_brain::session::SessionKey{"main"}, request,
                                ambrel_brain::budget::Source::Meetings);  // booked as the jobs' spending
        return {true, std::move(answer.text)};
      } catch (const ambrel_brain::Error& e) {
        return {false, e.what()};
      }
    });
  } catch (const std::exception& e) {
    // Anything else out of the asking thread is a fault of that thread, not
    // an answer of the agent; the run is recorded as failed all the same.
    asked = {false, fmt::format("вопрос агенту сорвался: {}", e.what())};
  } catch (...) {
    asked = {false, "вопрос агенту сорвался"};
  }
  if (!asked.ok) co_return Outcome{false, std::move(asked.text)};
  if (job.action == jobs::Action::Calendar) {
    Outcome applied = co_await apply_calendar(std::move(asked.text), google(r.context));
    co_return applied;
  }
  if (job.action == jobs::Action::Video) {
    // A reel is paid for as it is shot: the run is saved as begun first, so
    // a daemon killed while it shoots finds the job run, not due again, and
    // never orders a second reel. Without that save no reel is shot.
    std::optional<std::string> unsaved = co_await common::blocking([&]() -> std::optional<std::string> {
      std::lock_guard g(r.jobs->lock);
      r.jobs->jobs.mark(job.id, jobs::Failed{seconds_since_epoch(r.context.clock), std::string(kReelCut)});
      try {
        r.jobs->jobs.save(r.jobs->path);
        return std::nullopt;
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    if (unsaved) co_return Outcome{false, fmt::format("ролик не начат: запуск не записался: {}", *unsaved)};
    Outcome made = co_await reel(r, job, std::move(asked.text));
    co_return made;
  }
  co_return Outcome{true, std::move(asked.text)};
}

// The facts, the question and the action: the run's outcome.
boost::asio::awaitable<Outcome> perform(const JobRunner& r, const jobs::Job& job) {
  const auto& state = r.context.paths.state;
  dedivu_duze::calendar::FetchOptions feed;
  feed.ca_file = r.context.http.ca_file;
  dedivu_duze::mail::Options mail;
  mail.ca_file = r.context.http.ca_file;
  facts::Facts gathered;
  for (auto source : job.context) {
    if (source == jobs::Context::Calendar) co_await facts::add_calendar(gathered, state, r.context.clock, feed);
    else co_await facts::add_mail(gathered, state, r.settings, mail);
  }
  for (const auto& reason : gathered.unavailable) common::out::line("задача {}: {}", job.id, reason);

  std::string prompt = gathered.wrap(job.prompt);
  if (job.action == jobs::Action::Calendar) prompt += fmt::format("\n\n{}", kCalendarInstruction);
  if (job.action == jobs::Action::Video) prompt += "\n\n" + zizada_vazuvora::script::request(бриф(r.settings, job));
  Outcome outcome = co_await act(r, job, prompt);
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<void> run_job(const JobRunner& r, std::string id, Pass* pass) {
  // The store's lock is taken on the blocking pool: a toggle may hold it
  // while it writes the file.
  struct Taken {
    std::optional<jobs::Job> job;
    bool busy = false;
  };
  Taken taken = co_await common::blocking([&]() -> Taken {
    std::lock_guard g(r.jobs->lock);
    const auto* found = r.jobs->jobs.get(id);
    if (!found) return {};
    if (!r.jobs->running.insert(id).second) return {std::nullopt, true};
    return {*found, false};
  });
  if (taken.busy) common::out::line("задача {}: ещё идёт прошлый запуск — новый не начат", id);
  if (!taken.job) co_return;

  common::out::line("задача {}: начала", id);
  const auto started = r.context.clock.steady();
  Outcome outcome;
  try {
    outcome = co_await perform(r, *taken.job);
  } catch (const std::exception& e) {
    outcome = {false, e.what()};
  } catch (...) {
    outcome = {false, "запуск сорвался"};
  }

  const std::uint64_t at = seconds_since_epoch(r.context.clock);
  // Read once, so the printed and the recorded length of the run agree.
  const auto took = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(r.context.clock.steady() - started).count());
  jobs::LastRun record;
  if (outcome.ok) {
    common::out::line("задача {}: готово за {} с", id, took);
    record = jobs::Ok{at, took, common::unicode::head(outcome.text, 400)};
  } else {
    common::out::line("задача {}: не вышло — {}", id, outcome.text);
    record = jobs::Failed{at, std::move(outcome.text)};
  }

  const bool acted = taken.job->action.has_value();
  co_await common::blocking([&] {
    std::lock_guard g(r.jobs->lock);
    r.jobs->jobs.mark(id, std::move(record));
    if (!pass || acted) {
      try {
        r.jobs->jobs.save(r.jobs->path);
        if (pass) pass->unsaved = false;  // the whole list, earlier records of the pass included
      } catch (const std::exception&) {
        // The record stays in memory (and in the snapshot once published);
        // the end of the pass, the next run or a toggle saves the whole list
        // again.
        if (pass) pass->unsaved = true;
      }
    } else {
      pass->unsaved = true;
    }
    if (!pass) r.snapshots->put("jobs", r.jobs->jobs.to_json());
    r.jobs->running.erase(id);
  });
}

boost::asio::awaitable<void> end_pass(const JobRunner& r, Pass& pass) {
  try {
    co_await common::blocking([&] {
      std::lock_guard g(r.jobs->lock);
      if (pass.unsaved) {
        try {
          r.jobs->jobs.save(r.jobs->path);
          pass.unsaved = false;
        } catch (const std::exception&) {
          // As after a single run: the records stay in memory and in the
          // snapshot until the next save.
        }
      }
      r.snapshots->put("jobs", r.jobs->jobs.to_json());
    });
  } catch (const std::exception&) {
    // Only a fault outside the save (no memory for the snapshot, the
    // blocking pool gone) ends here: the last snapshot stays, and the next
    // pass or toggle publishes again.
  }
}

namespace {

boost::asio::awaitable<void> run_held(std::shared_ptr<const JobRunner> runner, std::string id) {
  co_await run_job(*runner, std::move(id));
}

}  // namespace

RunJob runs_of(std::shared_ptr<const JobRunner> runner) {
  return [runner](std::string id) { return run_held(runner, std::move(id)); };
}

}  // namespace virezov
