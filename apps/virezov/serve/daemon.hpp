// The daemon object: everything `serve` builds at start-up and shares with its
// tasks, owned in one place. The start-up steps (serve/startup.hpp) fill it in
// their order; each step's fields are set before the next step runs, and
// nothing is torn down: it lives as long as the process.
//
// A field is added here by the step that makes it; the steps after it and the
// tasks it hands a shared_ptr to are the only readers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ambrel_brain/agent.hpp"
#include "common/clock.hpp"
#include "components.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "duvovo_zazi/beacon/discover.hpp"
#include "duvovo_zazi/channel/channel.hpp"
#include "duvovo_zazi/link.hpp"
#include "duvovo_zazi/queue/queue.hpp"
#include "duvovo_zazi/trust.hpp"
#include "jobs/run.hpp"
#include "serve/actions.hpp"

namespace virezov {

class Nudge;  // serve/work.hpp

struct Daemon {
  Daemon(boost::asio::any_io_executor ex, dedivu_duze::config::Config settings, dedivu_duze::context::Context context)
      : ex(std::move(ex)), settings(std::move(settings)), context(std::move(context)), clock(this->context.clock) {}

  boost::asio::any_io_executor ex;        // where the daemon's tasks are spawned
  dedivu_duze::config::Config settings;   // as loaded at start; tasks copy what they need
  dedivu_duze::context::Context context;  // folders, clock and HTTP clients, resolved once
  common::Clock& clock;                   // the context's

  std::shared_ptr<const dedivu_duze::link::Identity> identity;
  duvovo_zazi::pair::Device own;  // this brain as the nodes see it
  // The trusted list as first read, and the watch on its file that the
  // re-reader goes on with.
  duvovo_zazi::trust::Trust trusted;
  std::optional<duvovo_zazi::trust::Watch> trust_watch;
  std::optional<duvovo_zazi::discover::Beacon> beacon;  // none when it could not start
  std::optional<Components> components;                 // the supervisor and its manifests
  std::vector<std::string> component_ids;               // in set order
  std::shared_ptr<duvovo_zazi::channel::Snapshots> snapshots;
  std::shared_ptr<ambrel_brain::agent::Agent> agent;  // answers the nodes; its spending is "spend"
  std::shared_ptr<SharedJobs> jobs;
  std::shared_ptr<const JobRunner> job_runner;  // the scheduler's and the app's "run"
  duvovo_zazi::channel::Commands commands;
  std::shared_ptr<duvovo_zazi::transfer::Inbox> inbox;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // bound and listening
  std::shared_ptr<duvovo_zazi::queue::LockedQueue> queue;
  std::shared_ptr<Nudge> pushed;  // wakes the executor after a delivery is queued
  std::shared_ptr<duvovo_zazi::channel::Answers> answers;
  std::shared_ptr<duvovo_zazi::channel::TrustedList> trust;  // the list in force
};

}  // namespace virezov
