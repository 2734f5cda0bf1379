#include "serve/startup.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "ambrel_brain/cron.hpp"
#include "ambrel_brain/leases.hpp"
#include "ambrel_brain/provision.hpp"
#include "ambrel_brain/runtime.hpp"
#include "ambrel_brain/usage.hpp"
#include "common/blocking.hpp"
#include "common/files.hpp"
#include "common/out.hpp"
#include "common/thread.hpp"
#include "common/unicode.hpp"
#include "jobs/schedule.hpp"
#include "loops.hpp"
#include "serve/exit.hpp"
#include "serve/kinds.hpp"
#include "serve/publish.hpp"
#include "serve/watchdog.hpp"
#include "serve/work.hpp"
#include "telegram/guest.hpp"
#include "update.hpp"
#include "work/agent.hpp"

namespace virezov {

namespace asio = boost::asio;
namespace channel = duvovo_zazi::channel;
namespace link = dedivu_duze::link;
using namespace std::chrono_literals;

// GCC 12 frees temporaries of an expression around `co_await` too early:
// every awaited value is taken into a local first.

void spawn_task(asio::any_io_executor ex, asio::awaitable<void> task, const char* name) {
  asio::co_spawn(ex, std::move(task), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      common::out::err("{}: {}", name, x.what());
    }
  });
}

namespace {

// One daemon per state folder, before anything is started or written; from
// here on SIGTERM and SIGINT end what this daemon starts.
asio::awaitable<void> hold_the_state_folder(Daemon& d) {
  co_await common::blocking([&] { hold_state_folder(d.context.paths.state); });
  leave_on_signals();
}

// What a crash left of an atomic write of the state files is cleared first.
asio::awaitable<void> sweep_temporaries(Daemon& d) {
  co_await common::blocking([&] { common::files::sweep_temporaries(d.context.paths.state); });
}

asio::awaitable<void> load_identity(Daemon& d) {
  auto found = co_await common::blocking([&] { return link::identity(d.context.paths.state); });
  d.identity = std::make_shared<const link::Identity>(std::move(found));
  d.own = link::device_as(*d.identity, duvovo_zazi::pair::Role::Brain);
}

// The trusted list, waited for until it names at least one device, with the
// watch on its file that the re-reader goes on with. The file's time is taken
// before it is read, so a change made while the daemon starts (a device
// revoked meanwhile) is re-read and never missed.
asio::awaitable<void> wait_for_trusted_devices(Daemon& d) {
  struct Trusted {
    duvovo_zazi::trust::Trust list;
    duvovo_zazi::trust::Watch watch;
  };
  for (;;) {
    auto found = co_await common::blocking([&] {
      duvovo_zazi::trust::Watch watch(link::trust_path(d.context.paths.state));
      return Trusted{link::load_trust(d.context.paths.state), std::move(watch)};
    });
    if (!found.list.devices.empty()) {
      d.trusted = std::move(found.list);
      d.trust_watch.emplace(std::move(found.watch));
      co_return;
    }
    common::out::line("нет ни одного доверенного устройства — жду `virezov pair`");
    co_await sleep_for(d.clock, 30s);
  }
}

// Held for the life of the daemon; a beacon that cannot start is silent.
asio::awaitable<void> start_beacon(Daemon& d) {
  try {
    d.beacon.emplace(duvovo_zazi::discover::Beacon::start(link::machine_name(), d.settings.link_port));
  } catch (const std::exception&) {
  }
  co_return;
}

asio::awaitable<void> write_agent_skill(Daemon& d) {
  try {
    auto written = co_await common::blocking(
        [&] { return ambrel_brain::provision::write_skill(d.context.paths.home, d.context.paths.state, "ambrel"); });
    common::out::line("умения агента обновлены: {}", common::files::display(written.skills));
    for (const auto& kept : written.kept)
      common::out::line(
          "  {} оставлен как есть: там не версия из сборки.                      Если это старый контент — "
          "обнови его тем же каналом, которым доставлял",
          common::files::display(kept));
  } catch (const std::exception& e) {
    common::out::line("умение агента не записалось ({}) — миры из телеграма не поднять", e.what());
  }
}

asio::awaitable<void> tidy_runtime(Daemon& d) {
  // The runtime re-indexes its memory once, on a thread of its own.
  common::thread::detach("reindex",
                         [runtime = d.context.paths.runtime] { ambrel_brain::cron::reindex(runtime, "ambrel"); });
  auto dropped = co_await common::blocking(
      [&] { return ambrel_brain::leases::drop_stale(d.context.paths.home, "ambrel"); });
  if (auto n = dropped; n > 0) common::out::line("сняты аренды мёртвых процессов: {}", n);
}

asio::awaitable<void> start_components(Daemon& d) {
  // Services that a killed daemon left running are ended before any starts
  // again; from here on every service child is noted for the next daemon.
  auto children = std::make_shared<dedivu_duze::process::Children>(
      dedivu_duze::process::children_file(d.context.paths.state));
  try {
    auto ended = co_await common::blocking([&] { return children->end_leftovers(d.clock); });
    for (const auto& c : ended)
      common::out::line("{} (pid {}) остался от прошлого запуска — остановлен", common::unicode::printable(c.id),
                        c.pid);
  } catch (const std::exception& e) {
    common::out::line("что осталось от прошлого запуска, не разобрать: {}", e.what());
  }
  auto components = co_await common::blocking([&] { return supervisor(d.settings, d.context, children); });
  d.components.emplace(std::move(components));
  end_children_on_exit(d.components->supervisor);
  co_await common::blocking([&] { d.components->supervisor->probe_all(); });
  try {
    d.components->supervisor->start_mode(d.components->set, dedivu_duze::manifest::Mode::Standalone);
  } catch (const std::exception& e) {
    common::out::line("часть компонентов не поднялась: {}", e.what());
    common::out::line("`virezov status` покажет, какие именно");
  }
  for (const auto& m : d.components->set.manifests()) d.component_ids.push_back(m.id);
}

// What the runtime spent by itself, booked every 60 s. A collection that
// fails books nothing and says nothing; the next cycle tries again.
asio::awaitable<void> count_runtime_usage(std::filesystem::path profile, std::filesystem::path state,
                                          common::Clock& clock) {
  for (;;) {
    double booked = co_await common::blocking([&] {
      try {
        return ambrel_brain::usage::collect(profile, state, clock);
      } catch (const std::exception&) {
        return 0.0;
      }
    });
    if (booked > 0) common::out::line("учтён расход раннтайма: {:.4f} $", booked);
    co_await sleep_for(clock, 60s);
  }
}

// The snapshots the nodes read, each kept fresh by a task of its own; the
// guest bot starts once the agent client is built, as the start-up order has it.
asio::awaitable<void> publish_snapshots(Daemon& d) {
  d.snapshots = channel::Snapshots::make();
  spawn_task(d.ex, publish_components(d.components->supervisor, d.snapshots, d.clock), "компоненты");
  // The agent that answers the nodes: its month's spending is what "spend" shows.
  auto agent = std::make_shared<ambrel_brain::agent::Agent>(brain(d.settings, d.context));
  d.agent = agent;
  spawn_task(
      d.ex,
      publish_spend(
          dedivu_duze::spend::path(d.context.paths.state),
          [agent] { return common::json::Json::parse(agent->spending().to_json().dump()); }, d.snapshots, d.clock),
      "расходы");
  // The guest bot lives on threads of its own; without a thread the daemon
  // simply runs without it.
  try {
    common::thread::detach("гостевой-бот",
                           [context = d.context] { guest_bot(context, &dedivu_duze::guestbot::Bot::handle); });
  } catch (const std::exception&) {
  }
  spawn_task(d.ex, publish_machine(d.context.paths.home, d.snapshots, d.clock), "машина");
  spawn_task(d.ex, publish_dashboards(d.context.paths.state, d.snapshots, d.clock), "дашборды");
  spawn_task(
      d.ex,
      count_runtime_usage(ambrel_brain::runtime::profile_dir(d.context.paths.home), d.context.paths.state, d.clock),
      "учёт раннтайма");
  spawn_task(d.ex,
             publish_schedules(
                 [paths = d.context.paths] {
                   return ambrel_brain::cron::to_json(ambrel_brain::cron::jobs(paths.runtime, paths.home, "ambrel"));
                 },
                 d.snapshots, d.clock),
             "расписания");
  co_return;
}

// The jobs store, their scheduler, and the control actions the nodes send.
asio::awaitable<void> open_the_jobs(Daemon& d) {
  auto jobs = co_await common::blocking(
      [&] { return open_jobs(dedivu_duze::jobs::path(d.context.paths.state), *d.snapshots); });
  d.jobs = jobs;
  // The scheduler and the app's "run" share one runner.
  d.job_runner = std::make_shared<const JobRunner>(job_runner(d.settings, jobs, d.snapshots, d.context));
  spawn_task(d.ex, schedule(d.job_runner), "расписание задач");
  d.commands = commands(d.ex, d.component_ids, jobs, d.snapshots, supervisor_actions(d.components->supervisor),
                        runs_of(d.job_runner));
}

asio::awaitable<void> open_the_inbox(Daemon& d) {
  d.inbox = std::make_shared<duvovo_zazi::transfer::Inbox>(d.context.paths.data / "inbox");
  co_return;
}

asio::awaitable<void> listen(Daemon& d) {
  auto& acceptor = d.acceptor.emplace(d.ex);
  try {
    asio::ip::tcp::endpoint at(asio::ip::address_v4::any(), d.settings.link_port);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error(fmt::format("порт {} не открылся", d.settings.link_port)));
  }
  common::out::line("мозг {} слушает на {}; доверенных устройств: {}", d.own.name, d.settings.link_port,
                    d.trusted.devices.size());
  co_return;
}

asio::awaitable<void> open_the_queue(Daemon& d) {
  auto opened = co_await common::blocking(
      [&] { return duvovo_zazi::queue::Queue::open(d.context.paths.data / "work"); });
  d.queue = std::make_shared<duvovo_zazi::queue::LockedQueue>(std::move(opened));
  // The hourly self-update: a thread of its own, since its round blocks.
  common::thread::detach("self-update", [settings = d.settings, context = d.context, queue = d.queue] {
    self_update(
        settings, context, [queue] { return queue->size() > 0; }, [] { leave(0); });
  });
}

asio::awaitable<void> start_the_executor(Daemon& d) {
  d.answers = std::make_shared<channel::Answers>(256);
  d.pushed = std::make_shared<Nudge>();
  spawn_task(asio::make_strand(d.ex),
             work(
                 d.queue, [answers = d.answers](channel::Said said) { answers->send(std::move(said)); }, work_kinds(d),
                 d.clock, std::chrono::seconds(3600), d.pushed),
             "исполнитель");
  co_return;
}

// Re-reads trusted.json every 5 s when its modification time changed.
asio::awaitable<void> reread_trust(std::shared_ptr<channel::TrustedList> trust, duvovo_zazi::trust::Watch watch,
                                   common::Clock& clock) {
  for (;;) {
    co_await sleep_for(clock, duvovo_zazi::trust::Watch::interval);
    co_await common::blocking([&] { watch.poll([&](const duvovo_zazi::trust::Trust& list) { trust->set(list); }); });
  }
}

asio::awaitable<void> watch_trust_and_port(Daemon& d) {
  d.trust = std::make_shared<channel::TrustedList>(std::move(d.trusted));
  spawn_task(d.ex, reread_trust(d.trust, std::move(*d.trust_watch), d.clock), "список доверенных");
  d.trust_watch.reset();
  spawn_task(d.ex, watchdog(d.settings.link_port, d.clock, [] { leave(1); }), "сторож");
  co_return;
}

// The order matters: the identity before the trusted list, the listener
// before the queue, the queue before the executor.
constexpr Step kSteps[] = {
    hold_the_state_folder, sweep_temporaries,  load_identity,        wait_for_trusted_devices,
    start_beacon,          write_agent_skill,  tidy_runtime,         start_components,
    publish_snapshots,     open_the_jobs,      open_the_inbox,       listen,
    open_the_queue,        start_the_executor, watch_trust_and_port,
};

}  // namespace

std::span<const Step> startup_steps() { return kSteps; }

}  // namespace virezov
