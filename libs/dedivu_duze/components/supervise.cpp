// The supervisor's actions on components and the loops behind a started
// service: start, stop, restart and install; the supervise loop with its
// restart policy, doubling pause and busy-port wait; the health loop.

#include <algorithm>
#include <csignal>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/out.hpp"
#include "common/thread.hpp"
#include "dedivu_duze/components/error.hpp"
#include "dedivu_duze/components/health.hpp"
#include "dedivu_duze/components/process.hpp"
#include "dedivu_duze/components/supervisor.hpp"
#include "platform/process.hpp"

namespace dedivu_duze::supervisor {

namespace {

using std::chrono::seconds;

// The restart pause starts at one second and doubles after each restart, capped at kLongestPause:
// 1, 2, 4 and so on up to 32, then 60 from there on.
constexpr seconds kFirstPause{1};
constexpr seconds kLongestPause{60};
constexpr seconds kLongRun{60};  // a run this long starts the pauses over
// While the health address answers before a start, the loop waits kBusyPause up to nine times. The
// tenth busy probe marks the component failed and waits kForeignPause before counting again.
constexpr std::uint32_t kBusyTries = 10;
constexpr seconds kBusyPause{3};
constexpr seconds kForeignPause{60};
// Connect timeout for the busy-address probe.
constexpr std::chrono::milliseconds kBusyConnect{300};
// The pause restart holds between its stop and its start.
constexpr seconds kRestartPause{2};

// Only a TCP health check gives an address to guard; no check, or a check of another kind, yields
// null.
const manifest::TcpCheck* tcp_health(const Manifest& m) {
  return m.health ? std::get_if<manifest::TcpCheck>(&m.health->check) : nullptr;
}

// Whether something answers on `addr` right now.
bool occupied(const std::string& addr) {
  return health::connect(addr, kBusyConnect).outcome == health::Connect::Outcome::Connected;
}

std::string error_text(const std::exception& e) {
  // A system_error contributes only its code's message; any other exception gives its what() text.
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return sys->code().message();
  return e.what();
}

}  // namespace

// ---------------------------------------------------------------- tasks

template <class F>
void Supervisor::spawn_task(F body) {
  {
    // The count rises before the thread exists, so wait_tasks cannot see zero while a task is
    // still being launched.
    std::lock_guard g(tasks_m_);
    ++tasks_;
  }
  // Decrements the count and wakes waiters at zero; it runs whether the body returned or threw.
  auto done = [](Supervisor& s) {
    std::lock_guard g(s.tasks_m_);
    if (--s.tasks_ == 0) s.tasks_cv_.notify_all();
  };
  try {
    // The captured shared_from_this keeps the supervisor alive until the detached task ends, so
    // the supervisor must be owned by a shared_ptr. Exceptions from the body are logged and go no
    // further.
    common::thread::detach("supervisor", [self = shared_from_this(), body = std::move(body), done]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        common::out::err("supervisor: a task failed: {}", e.what());
      } catch (...) {
        common::out::err("supervisor: a task failed");
      }
      done(*self);
    });
  } catch (...) {
    // If the thread cannot be started, the count is undone before the error is rethrown.
    done(*this);
    throw;
  }
}

bool Supervisor::wait_tasks(std::chrono::milliseconds limit) {
  std::unique_lock l(tasks_m_);
  // Returns true when every task ended within the limit, and false on timeout.
  return tasks_cv_.wait_for(l, limit, [&] { return tasks_ == 0; });
}

void Supervisor::note(Component& c, std::uint64_t run, std::string_view text) {
  std::optional<logs::Line> line;
  // The line is sent as an event only when the update for this run went through and push returned
  // a line, so an outdated loop's notes are dropped.
  c.update(run, [&](State& st) { line = st.logs.push(logs::Stream::Supervisor, text); });
  if (line) events_.send(Event{Event::Kind::Log, c.id(), Status::stopped(), std::move(*line)});
}

// ---------------------------------------------------------------- actions

void Supervisor::start(std::string_view id) {
  auto c = component(id);
  // Tools have no process to run, so starting one is an error. The per-component action lock keeps
  // start, stop, restart and install from interleaving.
  if (c->manifest().kind == manifest::Kind::Tool) throw error::Error::not_a_service(c->id());
  std::lock_guard action(c->actions_);
  start_locked(c);
}

void Supervisor::start_locked(const std::shared_ptr<Component>& c) {
  // Setting desired and bumping run together marks a new run. A second start while the component
  // is desired returns without spawning anything.
  auto run = c->with_state([](State& st) -> std::optional<std::uint64_t> {
    if (st.desired) return std::nullopt;  // its loop runs already
    st.desired = true;
    return ++st.run;
  });
  if (!run) return;
  try {
    spawn_task([this, c, run = *run] { supervise_loop(c, run); });
  } catch (...) {
    // If the supervise loop cannot be spawned, desired is cleared for this run, so a later start
    // can try again.
    c->update(*run, [](State& st) { st.desired = false; });
    throw;
  }
  // The health loop shares the run number and ends once that run is superseded.
  if (c->manifest().health) spawn_task([this, c, run = *run] { health_loop(c, run); });
}

void Supervisor::stop(std::string_view id) {
  auto c = component(id);
  // Stopping a tool quietly does nothing, unlike start and restart.
  if (c->manifest().kind == manifest::Kind::Tool) return;
  std::lock_guard action(c->actions_);
  stop_locked(*c);
}

void Supervisor::stop_locked(Component& c) {
  const Manifest& m = c.manifest();
  // A new run: whatever the loops of the old one still do is dropped.
  auto pid = c.with_state([](State& st) {
    st.desired = false;
    // Bumping run makes every update(run, ...) from the old loops fail, which is how those loops
    // learn to exit.
    ++st.run;
    return st.pid;
  });
  if (!pid) {
    if (const auto* tcp = tcp_health(m)) {
      // A copy left over from an earlier daemon holds the port: end it, but
      // only when it runs this very service's command.
      if (auto listener = process::port_listener(tcp->addr)) {
        auto line = platform::command_line(*listener);
        // The listener is taken over only when its command line equals this manifest's start
        // command with the variables filled in; otherwise it is only logged and left running.
        if (m.start && line && *line == manifest::argv(*m.start, vars_)) pid = listener;
        else
          log(c, logs::Stream::Supervisor,
              fmt::format("{} держит чужой процесс (pid {}), его не трогаю", tcp->addr, *listener));
      }
    }
  }
  if (pid) {
    log(c, logs::Stream::Supervisor, "останавливаю");
    try {
      // If ending fails, the error is raised before the pid is cleared and before the status
      // becomes stopped. The supervise loop tidies up both when the child finally exits.
      process::kill_tree(*pid, clock_);
    } catch (const std::exception& e) {
      throw error::Error::stop(c.id(), e.what());
    }
    c.with_state([](State& st) { st.pid.reset(); });
  }
  set_status(c, Status::stopped());
}

void Supervisor::end_children() noexcept {
  std::vector<std::uint32_t> left;
  // Held exclusively, this lock waits out every loop that sits between its spawn and its pid
  // record. Each child is then either collected here or dropped by its loop once the run has
  // changed.
  std::unique_lock spawning(spawn_m_);
  // Components are visited in reverse order, later ones first.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    // A new run: a loop that is spawning right now drops its child instead
    // of recording it, and none starts another.
    auto pid = components_.at(*it)->with_state([](State& st) {
      st.desired = false;
      ++st.run;
      return st.pid;
    });
    if (pid) left.push_back(*pid);
  }
  spawning.unlock();
  // The supervise loops reap their children, so a gone pid is not alive.
  process::end_groups(std::move(left), clock_);
}

void Supervisor::restart(std::string_view id) {
  auto c = component(id);
  bool tool = c->manifest().kind == manifest::Kind::Tool;
  std::lock_guard action(c->actions_);
  if (!tool) stop_locked(*c);
  // The pause is taken while holding the action lock, and a tool also waits it out before getting
  // the error.
  clock_.sleep_for(kRestartPause);
  if (tool) throw error::Error::not_a_service(c->id());
  start_locked(c);
}

void Supervisor::install(std::string_view id) {
  auto c = component(id);
  const Manifest& m = c->manifest();
  // Without an install section nothing happens, not even a status change.
  if (!m.install) return;
  std::lock_guard action(c->actions_);
  set_status(*c, Status::installing());
  log(*c, logs::Stream::Supervisor, "устанавливаю");

  std::optional<std::string> failure;
  // install_command picks the command for this platform; none means failure without running
  // anything.
  if (auto chosen = install_command(*m.install)) {
    common::child::Command cmd = process::build(*chosen, vars_, launch_);
    cmd.in = common::child::Stdio::Null;
    cmd.out = common::child::Stdio::Pipe;
    cmd.err = common::child::Stdio::Pipe;
    try {
      auto out = common::child::run(cmd);
      // A failing exit is reported with the last line of the installer's stderr.
      if (!out.exit.success())
        failure = fmt::format("установка вернула {}: {}", out.exit.describe(), health::last_line(out.err));
    } catch (const std::exception& e) {
      failure = fmt::format("установщик не запустился: {}", error_text(e));
    }
  } else {
    failure = "для этой платформы способ установки не описан";
  }

  {
    // An installation changes the machine: every command probe runs anew.
    std::lock_guard g(probes_m_);
    probes_.clear();
  }
  // The verdict rests on this probe, not on the installer's exit. A component that is found counts
  // as installed and stopped, even after a failed installer. A missing one fails with the
  // installer's error or a generic reason.
  bool found = probe(*c);
  c->with_state([&](State& st) { st.installed = found; });
  if (found) {
    set_status(*c, Status::stopped());
    return;
  }
  std::string reason = failure.value_or("после установки компонент не нашёлся");
  set_status(*c, Status::failed(reason));
  // The status is already failed by the time InstallError leaves here.
  throw InstallError(reason);
}

void Supervisor::start_mode(const manifest::ManifestSet& set, manifest::Mode role) {
  std::set<std::string> ids;
  // ids only filters; the starting order is order_, and tools among the mode's manifests are
  // skipped.
  for (const Manifest* m : set.for_mode(role)) ids.insert(m->id);
  for (const auto& id : order_) {
    if (!ids.contains(id)) continue;
    if (component(id)->manifest().kind == manifest::Kind::Tool) continue;
    start(id);
  }
}

std::string run_action(Supervisor& s, std::string_view action, std::string_view id) {
  // Any action other than start, stop or install is taken as restart.
  try {
    if (action == "start") s.start(id);
    else if (action == "stop") s.stop(id);
    else if (action == "install") s.install(id);
    else s.restart(id);
  } catch (const std::exception& e) {
    // Every failure becomes text, so callers get a result line instead of an exception.
    return fmt::format("{} {}: не вышло — {}", action, id, common::out::message(e));
  }
  return fmt::format("{} {}: готово", action, id);
}

void component_action(Supervisor& s, std::string_view action, std::string_view id) {
  common::out::line(run_action(s, action, id));
}

// ---------------------------------------------------------------- loops

void Supervisor::supervise_loop(const std::shared_ptr<Component>& cp, std::uint64_t run) {
  Component& c = *cp;
  const Manifest& m = c.manifest();
  const manifest::TcpCheck* tcp = tcp_health(m);
  seconds backoff = kFirstPause;
  std::uint32_t tries = 0;
  // Every way out: no longer desired, unless a newer run has taken over.
  auto finish = [&] { c.update(run, [](State& st) { st.desired = false; }); };

  for (;;) {
    // This is checked at the top of every round, so a stop takes effect at the next pass,
    // including after a pause.
    if (!c.with_state([&](State& st) { return st.run == run && st.desired; })) return finish();
    if (!m.start) {
      set_status(c, Status::failed("в манифесте нет команды запуска"), run);
      return finish();
    }

    // Keep off an address that another process answers on (placeholders stay as written).
    if (tcp) {
      if (occupied(tcp->addr)) {
        // Example: with the address busy on every probe, tries 1 to 9 each wait kBusyPause. Try 10
        // fails the component and waits kForeignPause, then counting starts again from zero.
        if (++tries < kBusyTries) {
          set_status(c, Status::unhealthy(fmt::format("жду, пока освободится {}", tcp->addr)), run);
          note(c, run, fmt::format("{} ещё занят, пробую снова ({} из {})", tcp->addr, tries, kBusyTries));
          clock_.sleep_for(kBusyPause);
        } else {
          set_status(c,
                     Status::failed(fmt::format("порт {} занят другим процессом — похоже, остался от прошлого запуска",
                                                tcp->addr)),
                     run);
          note(c, run, fmt::format("не запускаю: {} держит кто-то чужой", tcp->addr));
          clock_.sleep_for(kForeignPause);
          tries = 0;
        }
        continue;
      }
      // A free address resets the count, so only consecutive busy probes add up.
      tries = 0;
    }

    set_status(c, Status::starting(), run);
    note(c, run, "запускаю");
    std::optional<common::child::Child> child;
    std::vector<std::string> command;  // the program and its arguments as spawned
    // The shared lock pairs with end_children's exclusive one. Desired and run are checked again
    // under it, because a stop may have come during the wait.
    std::shared_lock spawning(spawn_m_);
    if (!c.with_state([&](State& st) { return st.run == run && st.desired; })) return finish();
    try {
      common::child::Command cmd = process::build(*m.start, vars_, launch_);
      cmd.in = common::child::Stdio::Inherit;
      cmd.out = common::child::Stdio::Pipe;
      cmd.err = common::child::Stdio::Pipe;
      // The spawned argv is kept for the children record.
      command.push_back(cmd.program);
      command.insert(command.end(), cmd.args.begin(), cmd.args.end());
      child.emplace(common::child::spawn(cmd));
    } catch (const std::exception& e) {
      std::string text = error_text(e);
      note(c, run, fmt::format("не запускается: {}", text));
      // A spawn failure is final for this run: the status becomes failed and there is no retry.
      set_status(c, Status::failed(fmt::format("{} не запускается: {}", m.start->cmd, text)), run);
      return finish();
    }

    const auto pid = static_cast<std::uint32_t>(child->pid());
    const common::Clock::Mono began = clock_.steady();
    if (!c.update(run, [&](State& st) {
          st.pid = pid;
          st.started = began;
        })) {
      return;  // stopped while spawning: the child dies with its handle
    }
    // The lock is released only once the pid is recorded, so end_children can always find it.
    spawning.unlock();
    // Noted before anything else, so that a kill of this process from here on
    // leaves the next daemon a child it can end.
    if (children_) {
      try {
        children_->add(c.id(), pid, command);
      } catch (const std::exception& e) {
        note(c, run,
             fmt::format("pid {} не записан в {}: {}", pid, common::files::display(children_->file()), error_text(e)));
      }
    }
    note(c, run, fmt::format("запущен (pid {})", pid));
    set_status(c, Status::running(), run);
    // The output pumps run as separate counted tasks and own the pipe ends from here on.
    spawn_task(
        [this, cp, fd = child->take_stdout()]() mutable { pump(*this, *cp, std::move(fd), logs::Stream::Stdout); });
    spawn_task(
        [this, cp, fd = child->take_stderr()]() mutable { pump(*this, *cp, std::move(fd), logs::Stream::Stderr); });

    const common::child::Exit exit = child->wait();
    // Truncated to whole seconds; it decides below whether the pauses start over.
    const auto lived = std::chrono::duration_cast<seconds>(clock_.steady() - began);
    if (children_) {
      try {
        children_->remove(c.id(), pid);
      } catch (const std::exception&) {
        // Left noted, it is only looked at by the next daemon, which finds
        // the pid gone or given to another process and leaves it alone.
      }
    }

    bool desired = false;
    if (!c.update(run, [&](State& st) {
          st.pid.reset();
          desired = st.desired;
        })) {
      // A newer run began. A stop that could not end this child left its pid
      // behind; now that it has ended, that stop's work is done.
      bool changed = c.with_state([&](State& st) {
        // The pid is cleared only while the component is still not desired and its recorded pid is
        // still this child, the leftover of a failed stop. Stopped is reported only if the status
        // actually changed.
        if (st.desired || st.pid != pid) return false;
        st.pid.reset();
        return std::exchange(st.status, Status::stopped()) != Status::stopped();
      });
      if (changed) emit_status(c.id(), Status::stopped());
      return;
    }
    if (!desired) {
      set_status(c, Status::stopped(), run);
      return finish();
    }

    // A clean exit needs no signal and a non-negative code; a code of 0 on such an exit is what
    // OnFailure treats as success.
    const bool exited = exit.signal == 0 && exit.code >= 0;
    // Example: crashes after 10 s each pause 1, 2, 4 s and so on, but a run of 60 s or more resets
    // the next pause to 1 s.
    if (lived >= kLongRun) backoff = kFirstPause;
    if (m.restart == manifest::RestartPolicy::Never) {
      note(c, run, "завершился, перезапуск выключен");
      set_status(c, Status::stopped(), run);
      return finish();
    }
    if (m.restart == manifest::RestartPolicy::OnFailure && exited && exit.code == 0) {
      note(c, run, "завершился штатно");
      set_status(c, Status::stopped(), run);
      return finish();
    }

    // Only runs that lead to a restart are counted.
    c.update(run, [](State& st) { ++st.restarts; });
    set_status(c,
               Status::unhealthy(exited ? fmt::format("процесс упал с кодом {}", exit.code)
                                        : std::string("процесс завершился аварийно")),
               run);
    note(c, run, fmt::format("прожил {} с, перезапуск через {} с", lived.count(), backoff.count()));
    clock_.sleep_for(backoff);
    // From 32 s, the doubled 64 s is capped to 60 s.
    backoff = std::min(backoff * 2, kLongestPause);
  }
}

void Supervisor::health_loop(const std::shared_ptr<Component>& cp, std::uint64_t run) {
  Component& c = *cp;
  const Manifest& m = c.manifest();
  if (!m.health) return;
  // An interval of 0 becomes 1 s, so the loop never spins.
  const seconds interval(static_cast<seconds::rep>(std::max<std::uint64_t>(m.health->interval_s, 1)));
  const seconds grace(static_cast<seconds::rep>(m.start_grace_s));
  for (;;) {
    // Sleeping first puts the first probe one interval after the loop began.
    clock_.sleep_for(interval);
    struct Seen {
      Status status;
      std::optional<common::Clock::Mono> started;
    };
    auto seen = c.with_state([&](State& st) -> std::optional<Seen> {
      // The loop ends once its run is superseded or no longer desired.
      if (st.run != run || !st.desired) return std::nullopt;
      return Seen{st.status, st.started};
    });
    if (!seen) return;
    switch (seen->status.kind()) {
      case Status::Kind::Starting:
      case Status::Kind::Running:
      case Status::Kind::Unhealthy: break;
      default: continue;  // not running: nothing to probe
    }
    auto reason = health::check(*m.health, vars_, launch_);
    // A passing check means running. A failing check within start_grace_s of the recorded start
    // keeps the status starting, for example 10 s into a 30 s grace. Otherwise, or with no start
    // time, the check gives unhealthy with its reason.
    Status next = !reason                                                     ? Status::running()
                  : seen->started && clock_.steady() - *seen->started < grace ? Status::starting()
                                                                              : Status::unhealthy(*reason);
    set_status(c, std::move(next), run);
  }
}

}  // namespace dedivu_duze::supervisor
