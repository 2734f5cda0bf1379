// One run of a scheduled job: the facts its context names (today's calendar,
// the unread mail), the question to the agent with them (and, for a reel, the
// director's request with the job's world), the calendar changes of the
// answer when the job keeps the calendar or the reel shot from it and sent to
// the owner, and the record of the run in the store, in its file and in the
// "jobs" snapshot.
//
// Printed on standard output: "задача {id}: начала", one line per fact
// source that failed, then "задача {id}: готово за {s} с" or
// "задача {id}: не вышло — {error}". An unknown id prints nothing; an id
// whose run is still going starts nothing and says so.
//
// The store's lock is held only to copy the job and to record the outcome,
// never while the run works; the agent is asked on a blocking thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ambrel_brain/agent.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "duvovo_zazi/channel/channel.hpp"
#include "jobs/store.hpp"

namespace virezov {

// The calendar instruction appended to the prompt of a calendar keeper.
extern const std::string_view kCalendarInstruction;

// Everything a run reaches. The daemon builds one at start-up.
struct JobRunner {
  dedivu_duze::config::Config settings;
  // The folders (the secrets of the calendar feed, the mailbox and Google),
  // the clock, the HTTP clients and their certificate authorities (for the
  // feed and the mail too), and where Google is.
  dedivu_duze::context::Context context;
  std::shared_ptr<SharedJobs> jobs;
  std::shared_ptr<duvovo_zazi::channel::Snapshots> snapshots;
  // A new agent client for each run; called on a blocking thread.
  std::function<ambrel_brain::agent::Agent()> agent;
};

// The runner of the daemon: `virezov::brain` of the settings in the context
// (its folders and its ledger) as the agent.
JobRunner job_runner(dedivu_duze::config::Config settings, std::shared_ptr<SharedJobs> jobs,
                     std::shared_ptr<duvovo_zazi::channel::Snapshots> snapshots,
                     const dedivu_duze::context::Context& context);

// What the runs of one scheduler pass leave to its end: the "jobs" snapshot
// is published once per pass, and the file is saved then when a run left its
// record unsaved.
struct Pass {
  bool unsaved = false;
};

// Runs the job now, whether or not it is enabled. Never throws. `runner`
// must outlive the run. Alone (no `pass`), the run saves the store and
// publishes "jobs" when it ends. Within a pass it publishes nothing, and
// saves only when its job acted outside the daemon (its action: calendar
// changes, a video), since the due rule reads the saved time and a daemon
// killed later in the pass must not act twice; the other runs leave their
// records to the end of the pass.
boost::asio::awaitable<void> run_job(const JobRunner& runner, std::string id, Pass* pass = nullptr);

// Saves the store when `pass` left it unsaved and publishes "jobs". Never
// throws.
boost::asio::awaitable<void> end_pass(const JobRunner& runner, Pass& pass);

// The control action's "run": each call is a run that holds `runner`.
RunJob runs_of(std::shared_ptr<const JobRunner> runner);

}  // namespace virezov
