// `virezov serve`: the daemon's start-up in its fixed order, then the accept
// loop. It never returns normally: a failed set-up step ends the process with
// status 1 (launchd starts it again), as do the watchdog and a broken listener.
#include <chrono>
#include <cstdlib>
#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ambrel_brain/cron.hpp"
#include "ambrel_brain/leases.hpp"
#include "ambrel_brain/runtime.hpp"
#include "ambrel_brain/usage.hpp"
#include "work/agent.hpp"
#include "ambrel_brain/provision.hpp"
#include "common/files.hpp"
#include "commands/commands.hpp"
#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/out.hpp"
#include "duvovo_zazi/link.hpp"
#include "duvovo_zazi/beacon/discover.hpp"
#include "duvovo_zazi/tls/tls.hpp"
#include "serve/daemon.hpp"
#include "serve/exit.hpp"
#include "serve/actions.hpp"
#include "jobs/schedule.hpp"
#include "serve/loops.hpp"
#include "serve/publish.hpp"
#include "serve/watchdog.hpp"
#include "serve/work.hpp"
#include "update.hpp"

namespace virezov {

namespace asio = boost::asio;
namespace channel = duvovo_zazi::channel;
namespace config = dedivu_duze::config;
namespace link = dedivu_duze::link;
using namespace std::chrono_literals;

namespace {

// The trusted list, waited for until it names at least one device, with the
// watch on its file that the re-reader goes on with. The file's time is taken
// before it is read, so a change made while the daemon starts (a device
// revoked meanwhile) is re-read and never missed.
struct Trusted {
  duvovo_zazi::trust::Trust list;
  duvovo_zazi::trust::Watch watch;
};

asio::awaitable<Trusted> trusted_devices(common::Clock& clock) {
  for (;;) {
    auto found = co_await common::blocking([] {
      duvovo_zazi::trust::Watch watch(link::trust_path());
      return Trusted{link::load_trust(), std::move(watch)};
    });
    if (!found.list.devices.empty()) co_return found;
    common::out::line("нет ни одного доверенного устройства — жду `virezov pair`");
    co_await sleep_for(clock, 30s);
  }
}

// Re-reads trusted.json every 5 s when its modification time changed.
asio::awaitable<void> reread_trust(std::shared_ptr<channel::TrustedList> trust, duvovo_zazi::trust::Watch watch,
                                   common::Clock& clock) {
  for (;;) {
    co_await sleep_for(clock, duvovo_zazi::trust::Watch::interval);
    co_await common::blocking([&] { watch.poll([&](const duvovo_zazi::trust::Trust& list) { trust->set(list); }); });
  }
}

// What the runtime spent by itself, booked every 60 s. A collection that
// fails books nothing and says nothing; the next cycle tries again.
asio::awaitable<void> count_runtime_usage(common::Clock& clock) {
  for (;;) {
    double booked = co_await common::blocking([] {
      try {
        return ambrel_brain::usage::collect(ambrel_brain::runtime::profile_dir());
      } catch (const std::exception&) {
        return 0.0;
      }
    });
    if (booked > 0) common::out::line("учтён расход раннтайма: {:.4f} $", booked);
    co_await sleep_for(clock, 60s);
  }
}

// A queue push for a `deliver` frame: queued, duplicate and replaced are all a
// success; the queue-full text or a write error goes back to the node. Runs on
// the blocking pool; the file text is made before the lock, so a large payload
// does not hold up the deliveries of other nodes.
channel::Deliver on_deliver(std::shared_ptr<SharedQueue> queue) {
  return [queue](const duvovo_zazi::queue::Item& item) -> std::optional<std::string> {
    try {
      auto ready = duvovo_zazi::queue::prepare(item);
      std::lock_guard g(queue->lock);
      queue->queue.push(std::move(ready), std::chrono::system_clock::now());
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
}

template <class Awaitable>
void spawn(asio::any_io_executor ex, Awaitable task, const char* name) {
  asio::co_spawn(ex, std::move(task), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      common::out::err("{}: {}", name, x.what());
    }
  });
}

asio::awaitable<void> run_daemon(const Config& settings) {
  auto ex = co_await asio::this_coro::executor;
  common::Clock& clock = common::Clock::system();

  // One daemon per state folder, before anything is started or written; from
  // here on SIGTERM and SIGINT end what this daemon starts.
  co_await common::blocking([] { hold_state_folder(config::state_dir()); });
  leave_on_signals();

  // GCC 12 frees temporaries of an expression around `co_await` too early:
  // every awaited value is taken into a local first.
  // What a crash left of an atomic write of the state files is cleared first.
  co_await common::blocking([] { common::files::sweep_temporaries(config::state_dir()); });
  auto found = co_await common::blocking([] { return link::identity(); });
  auto identity = std::make_shared<const link::Identity>(std::move(found));
  auto own = link::device_as(*identity, duvovo_zazi::pair::Role::Brain);
  auto trusted = co_await trusted_devices(clock);
  const std::size_t trusted_count = trusted.list.devices.size();

  // Held for the life of the daemon; a beacon that cannot start is silent.
  std::optional<duvovo_zazi::discover::Beacon> beacon;
  try {
    beacon.emplace(duvovo_zazi::discover::Beacon::start(link::machine_name(), settings.link_port));
  } catch (const std::exception&) {
  }

  try {
    auto written = co_await common::blocking([] { return ambrel_brain::provision::write_skill("ambrel"); });
    common::out::line("умения агента обновлены: {}", common::files::display(written.skills));
    for (const auto& kept : written.kept)
      common::out::line("  {} оставлен как есть: там не версия из сборки.                      Если это старый контент — "
                        "обнови его тем же каналом, которым доставлял",
                        common::files::display(kept));
  } catch (const std::exception& e) {
    common::out::line("умение агента не записалось ({}) — миры из телеграма не поднять", e.what());
  }
  // The runtime re-indexes its memory once, on a thread of its own.
  std::thread([] { ambrel_brain::cron::reindex(config::state_dir() / "runtime", "ambrel"); }).detach();
  auto dropped = co_await common::blocking([] { return ambrel_brain::leases::drop_stale("ambrel"); });
  if (auto n = dropped; n > 0)
    common::out::line("сняты аренды мёртвых процессов: {}", n);

  auto components = co_await common::blocking([&] { return supervisor(settings); });
  auto daemon = std::make_shared<Daemon>(Daemon{settings, std::move(components), {}, {}, {}, {}});
  end_children_on_exit(daemon->components.supervisor);
  co_await common::blocking([&] { daemon->components.supervisor->probe_all(); });
  try {
    daemon->components.supervisor->start_mode(daemon->components.set, dedivu_duze::manifest::Mode::Standalone);
  } catch (const std::exception& e) {
    common::out::line("часть компонентов не поднялась: {}", e.what());
    common::out::line("`virezov status` покажет, какие именно");
  }
  daemon->snapshots = channel::Snapshots::make();
  spawn(ex, publish_components(daemon->components.supervisor, daemon->snapshots, clock), "компоненты");
  // The agent that answers the nodes: its month's spending is what "spend" shows.
  auto agent = std::make_shared<ambrel_brain::agent::Agent>(brain(settings));
  spawn(ex,
        publish_spend([agent] { return common::json::Json::parse(agent->spending().to_json().dump()); },
                      daemon->snapshots, clock),
        "расходы");
  spawn(ex, publish_machine(daemon->snapshots, clock), "машина");
  spawn(ex, publish_dashboards(daemon->snapshots, clock), "дашборды");
  spawn(ex, count_runtime_usage(clock), "учёт раннтайма");
  spawn(ex,
        publish_schedules(
            [] {
              return ambrel_brain::cron::to_json(
                  ambrel_brain::cron::jobs(ambrel_brain::runtime::runtime_dir(), "ambrel"));
            },
            daemon->snapshots, clock),
        "расписания");

  auto jobs = co_await common::blocking([&] { return open_jobs(dedivu_duze::jobs::path(), *daemon->snapshots); });
  // The scheduler and the app's "run" share one runner.
  auto runner = std::make_shared<const JobRunner>(job_runner(settings, jobs, daemon->snapshots, clock));
  spawn(ex, schedule(runner), "расписание задач");

  for (const auto& m : daemon->components.set.manifests()) daemon->component_ids.push_back(m.id);
  auto commands = virezov::commands(
      ex, daemon->component_ids, jobs, daemon->snapshots,
      supervisor_actions(daemon->components.supervisor),
      runs_of(runner));

  auto inbox = std::make_shared<duvovo_zazi::transfer::Inbox>(settings.data_dir / "inbox");

  asio::ip::tcp::acceptor acceptor(ex);
  try {
    asio::ip::tcp::endpoint at(asio::ip::address_v4::any(), settings.link_port);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error(fmt::format("порт {} не открылся", settings.link_port)));
  }
  common::out::line("мозг {} слушает на {}; доверенных устройств: {}", own.name, settings.link_port, trusted_count);

  auto opened = co_await common::blocking([&] { return duvovo_zazi::queue::Queue::open(settings.data_dir / "work"); });
  daemon->queue = std::make_shared<SharedQueue>(std::move(opened));
  // The hourly self-update: a thread of its own, since its round blocks.
  std::thread([settings, queue = daemon->queue] {
    self_update(
        settings, common::Clock::system(),
        [queue] {
          std::lock_guard g(queue->lock);
          return queue->queue.size() > 0;
        },
        [] { leave(0); });
  }).detach();
  daemon->answers = std::make_shared<channel::Answers>(256);
  spawn(asio::make_strand(ex),
        work(daemon->queue, [answers = daemon->answers](channel::Said said) { answers->send(std::move(said)); },
             work_kinds(agent, settings), clock),
        "исполнитель");

  auto trust = std::make_shared<channel::TrustedList>(std::move(trusted.list));
  spawn(ex, reread_trust(trust, std::move(trusted.watch), clock), "список доверенных");
  spawn(ex, watchdog(settings.link_port, clock, [] { leave(1); }), "сторож");

  auto context = std::make_shared<channel::Context>();
  context->tls = duvovo_zazi::tls::server_config(*identity);
  context->identity = identity;
  context->own = own;
  context->trust = trust;
  context->snapshots = daemon->snapshots;
  context->inbox = inbox;
  context->answers = daemon->answers;
  context->commands = std::move(commands);
  context->deliver = on_deliver(daemon->queue);

  co_await channel::serve(acceptor, context);
}

}  // namespace

awaitable<void> run(const Config& settings) {
#ifdef __GLIBC__
  // Message buffers of large uploads come and go by the megabyte; under the
  // allocator's adaptive threshold they would stay in its arenas afterwards,
  // resident in an idle daemon. Blocks from 256 KiB up are mapped on their
  // own and go back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  try {
    co_await run_daemon(settings);
  } catch (const std::exception& e) {
    common::out::err(common::out::error_report(e));
    leave(1);
  }
  leave(1);
}

}  // namespace virezov
