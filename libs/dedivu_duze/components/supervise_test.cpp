// Starting, watching, stopping and installing components with real child
// processes (small shell services) and a clock the tests drive.

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dedivu_duze/components/error.hpp"
#include "dedivu_duze/components/supervisor.hpp"
#include "dedivu_duze/components/test_machine.hpp"
#include "support/test_clock.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::supervisor {
namespace components_supervise_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::EnvGuard;
using testsupport::TempDir;
using testsupport::TestClock;
using Json = common::json::Json;
namespace fs = std::filesystem;

using dedivu_duze::testing::Machine;
using dedivu_duze::testing::Port;

// Runs a component supervisor against real child processes (small shell or Python programs) and a
// TestClock that the tests drive, so restart pauses, health intervals and stop waits happen only
// when a test releases them. Helpers build manifest JSON for services and tools, and `make` parses
// it into a Supervisor. Accessors read a component's State through with_state. Each test starts,
// stops, restarts or installs components, then compares the supervisor's own log lines, its events
// and the State fields with what is expected. Most tests end by stopping, opening the clock and
// calling wait_tasks, so that no background loop outlives its Supervisor.
Json sh(const std::string& script, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"-c", script};
  args.insert(args.end(), more.begin(), more.end());
  return {{"cmd", "/bin/sh"}, {"args", args}};
}

// `extra` is merged in with update after the fixed keys, so a case can add keys such as restart,
// health, modes or start_grace_s to the service entry.
Json service(const std::string& id, const Json& start, Json extra = Json::object()) {
  Json m = {{"id", id}, {"name", "Service " + id}, {"kind", "service"}, {"start", start}};
  m.update(extra);
  return m;
}

// A tool has no start command; the tests use it as the component that is not a service, which
// start and restart reject.
Json tool(const std::string& id, Json extra = Json::object()) {
  Json m = {{"id", id}, {"name", "Tool " + id}, {"kind", "tool"}};
  m.update(extra);
  return m;
}

// Each JSON manifest is dumped and reparsed through manifest::parse, so the tests go through the
// same text parsing as real manifests. `vars` fills placeholders such as {dir} and {script}, and
// `children` is handed on unchanged.
std::shared_ptr<Supervisor> make(const process::Launch& launch, const std::vector<Json>& manifests,
                                 common::Clock& clock, Variables vars = {},
                                 std::shared_ptr<process::Children> children = nullptr) {
  std::vector<Manifest> ms;
  for (const auto& j : manifests) ms.push_back(manifest::parse(j.dump()));
  return Supervisor::create(manifest::ManifestSet::from_manifests(std::move(ms)), std::move(vars), launch, clock,
                            std::move(children));
}

// Returns whatever `f` returns after running it on the component's State through with_state. An id
// that names no component is never passed here.
template <class F>
auto state(Supervisor& s, const std::string& id, F f) {
  return s.component(id)->with_state(f);
}
Status status_of(Supervisor& s, const std::string& id) {
  // `Status` compares with operator==, so tests can match both the tag and the reason text.
  return state(s, id, [](State& st) { return st.status; });
}
std::optional<std::uint32_t> pid_of(Supervisor& s, const std::string& id) {
  return state(s, id, [](State& st) { return st.pid; });
}

// The supervisor's own lines of a component's ring.
std::vector<std::string> notes(Supervisor& s, const std::string& id) {
  std::vector<std::string> out;
  // Only lines from the Supervisor stream are kept; a child's stdout, such as "ready", is left
  // out.
  for (const auto& l : s.logs(id))
    if (l.stream == logs::Stream::Supervisor) out.push_back(l.text);
  return out;
}
std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
  // This counts exact whole-line matches, not substrings.
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

// Waits (real time) for something a child process does.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
  // Waits in real time, because child processes do not follow the TestClock. It polls every 2 ms
  // and returns false at the deadline, so an ASSERT fails instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Signal 0 only checks that the pid exists. A zombie that has not been reaped still counts as
// alive here.
bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// A program left over from elsewhere: `python3 -c kLeftover` listening on a
// free port of 127.0.0.1, which it prints first.
const std::string kLeftover =
    "import socket, time\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', 0))\n"
    "s.listen()\n"
    "print(s.getsockname()[1], flush=True)\n"
    "time.sleep(60)\n";

// Starts the leftover; `port` is the port it listens on (empty when it did not say).
common::child::Child leftover(std::string& port) {
  // stdout is piped so that the first line, the port number, can be read. The read blocks until
  // Python flushes that line.
  common::child::Command cmd{.program = "/usr/bin/python3", .args = {"-c", kLeftover}};
  cmd.out = common::child::Stdio::Pipe;
  auto child = common::child::spawn(cmd);
  common::io::read_line(child.take_stdout().get(), port);
  // The caller owns the returned Child and must wait for it or kill it.
  return child;
}

// ---------------------------------------------------------------- supervise loop

TEST(Supervise, ACrashingServiceRestartsWithDoublingPauses) {
  Machine m;
  TestClock clock;
  // `exit 1` ends each run at once, so every run is a crash and the loop lives only on the clock's
  // pauses.
  auto s = make(m.launch(), {service("crash", sh("exit 1"))}, clock);
  auto events = s->events().subscribe();
  s->start("crash");
  // `run` identifies the supervise loop. A second start on an already desired component must not
  // bump it.
  auto run = state(*s, "crash", [](State& st) { return st.run; });
  s->start("crash");  // already desired: nothing happens
  EXPECT_EQ(state(*s, "crash", [](State& st) { return st.run; }), run);

  // The pause doubles from 1 s and is capped at 60 s: 1, 2, 4, 8, 16, 32, then 64 would exceed the
  // cap, so 60 and 60 again.
  const std::chrono::seconds pauses[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE(i);
    // Waits until the loop sleeps on the clock. The pause it sleeps is the only one pending.
    ASSERT_THAT(clock.pending(1), ElementsAre(pauses[i]));
    EXPECT_EQ(status_of(*s, "crash"), Status::unhealthy("процесс упал с кодом 1"));
    // Each crash is counted before the pause, so after the i-th crash the count is i + 1.
    EXPECT_EQ(state(*s, "crash", [](State& st) { return st.restarts; }), i + 1);
    // The clock never moves while a run lives, so every run is reported as having lived 0 s.
    EXPECT_EQ(notes(*s, "crash").back(), fmt::format("прожил 0 с, перезапуск через {} с", pauses[i].count()));
    // Releasing the pause lets the loop spawn again, and that run crashes again at once.
    ASSERT_TRUE(clock.pass(pauses[i]));
  }
  // The first three lines are the start note, the started note with a nonzero pid, and the first
  // pause note.
  auto lines = notes(*s, "crash");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "запускаю");
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("запущен \\(pid [1-9][0-9]*\\)"));
  EXPECT_EQ(lines[2], "прожил 0 с, перезапуск через 1 с");

  // A stop during the pause: the loop wakes, finds itself stopped and spawns nothing.
  ASSERT_THAT(clock.pending(1), ElementsAre(60s));
  // The stop lands while the loop sleeps the ninth pause, with no process running.
  s->stop("crash");
  EXPECT_EQ(status_of(*s, "crash"), Status::stopped());
  ASSERT_TRUE(clock.pass(60s));
  ASSERT_TRUE(s->wait_tasks(30s));
  lines = notes(*s, "crash");
  // One initial run plus eight restarts gives nine start notes, all from a single loop.
  EXPECT_EQ(count(lines, "запускаю"), 9u) << "one loop, nine runs";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "останавливаю"), 0) << "nothing was running";
  EXPECT_FALSE(state(*s, "crash", [](State& st) { return st.desired; }));
  // After the loop wakes, finds the component no longer desired and ends, nothing is left sleeping
  // on the clock.
  EXPECT_TRUE(clock.pending().empty());

  std::vector<std::string> seen;
  // Only the first four Status events are compared; later crashes would repeat the same cycle.
  while (auto e = events->try_next())
    if (e->kind == Event::Kind::Status && seen.size() < 4) seen.push_back(std::string(e->status.tag()));
  EXPECT_THAT(seen, ElementsAre("starting", "running", "unhealthy", "starting"));
}

TEST(Supervise, ALongRunStartsThePausesOver) {
  Machine m;
  TestClock clock;
  // The third run waits for the flag; every run exits 1.
  auto s = make(m.launch(),
                {service("svc", sh("n=$(($(cat \"$0\" 2>/dev/null || echo 0) + 1)); echo $n > \"$0\"; "
                                   "if [ $n = 3 ]; then while [ ! -e \"$1\" ]; do sleep 0.01; done; fi; exit 1",
                                   {(m.dir / "count").string(), (m.dir / "flag").string()}))},
                clock);
  s->start("svc");
  // Releasing the 1 s and 2 s pauses brings up runs two and three. The third one stays up, waiting
  // for the flag.
  ASSERT_TRUE(clock.pass(1s));
  ASSERT_TRUE(clock.pass(2s));
  ASSERT_TRUE(eventually(
      [&] { return state(*s, "svc", [](State& st) { return st.status == Status::running() && st.restarts == 2; }); }));
  // The clock moves 61 s while the third run lives, then the flag ends it. A run that long resets
  // the pause to 1 s instead of the 4 s the doubling would give.
  clock.advance(61s);
  testsupport::write_file(m.dir / "flag", "");
  ASSERT_THAT(clock.pending(1), ElementsAre(1s));
  EXPECT_EQ(notes(*s, "svc").back(), "прожил 61 с, перезапуск через 1 с");
  ASSERT_TRUE(clock.pass(1s));
  // The next run lives 0 s, and doubling resumes from the reset value: 2 s.
  ASSERT_THAT(clock.pending(1), ElementsAre(2s));
  EXPECT_EQ(notes(*s, "svc").back(), "прожил 0 с, перезапуск через 2 с");
  s->stop("svc");
  // Opening the clock releases the pending pause, so the stopped loop can end and wait_tasks can
  // return.
  clock.open();
  ASSERT_TRUE(s->wait_tasks(30s));
}

TEST(Supervise, RestartPolicies) {
  struct Case {
    const char* restart;
    const char* script;
    Status status;
    const char* line;
    bool restarts;
  };
  const Case cases[] = {
      {"on-failure", "exit 0", Status::stopped(), "завершился штатно", false},
      {"never", "exit 1", Status::stopped(), "завершился, перезапуск выключен", false},
      {"never", "exit 0", Status::stopped(), "завершился, перезапуск выключен", false},
      {"always", "exit 0", Status::unhealthy("процесс упал с кодом 0"), "прожил 0 с, перезапуск через 1 с", true},
      {"on-failure", "exit 300", Status::unhealthy("процесс упал с кодом 44"), "прожил 0 с, перезапуск через 1 с",
       true},
      {"on-failure", "kill -KILL $$", Status::unhealthy("процесс завершился аварийно"),
       "прожил 0 с, перезапуск через 1 с", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.restart) + " " + c.script);
    Machine m;
    TestClock clock;
    auto s = make(m.launch(), {service("svc", sh(c.script), {{"restart", c.restart}})}, clock);
    s->start("svc");
    // For a restarting case, stopping during the first 1 s pause keeps the restart count at 1 and
    // prevents a second run.
    if (c.restarts) {
      ASSERT_THAT(clock.pending(1), ElementsAre(1s));
      s->stop("svc");
      EXPECT_EQ(state(*s, "svc", [](State& st) { return st.restarts; }), 1u);
    }
    clock.open();
    ASSERT_TRUE(s->wait_tasks(30s));
    auto lines = notes(*s, "svc");
    // Three notes: the start note, the started note, and the outcome line checked next.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.line);
    if (!c.restarts) {
      EXPECT_EQ(status_of(*s, "svc"), c.status);
      // A run that is not restarted clears desired, pid and restarts together. The started time
      // stays in place, as the next expectation checks.
      EXPECT_FALSE(state(*s, "svc", [](State& st) { return st.desired || st.pid || st.restarts; }));
      EXPECT_TRUE(state(*s, "svc", [](State& st) { return st.started.has_value(); })) << "kept after the exit";
    }
  }
}

TEST(Supervise, ARestartingServiceShowsItsCrashReason) {
  // The status of the pause before a restart, read while the loop waits.
  Machine m;
  TestClock clock;
  auto s = make(m.launch(), {service("a", sh("exit 0"), {{"restart", "always"}}), service("k", sh("kill -KILL $$"))},
                clock);
  s->start("a");
  s->start("k");
  // Both loops sleep a 1 s pause, so each status read below is the one set before its pause.
  ASSERT_THAT(clock.pending(2), ElementsAre(1s, 1s));
  EXPECT_EQ(status_of(*s, "a"), Status::unhealthy("процесс упал с кодом 0"));
  EXPECT_EQ(status_of(*s, "k"), Status::unhealthy("процесс завершился аварийно"));
  s->stop("a");
  s->stop("k");
  clock.open();
  ASSERT_TRUE(s->wait_tasks(30s));
}

TEST(Supervise, AProgramThatCannotStartFailsUntilTheNextStart) {
  Machine m;
  TestClock clock;
  // `{dir}` expands when spawning. The failure reason, though, keeps the command as it is written
  // in the manifest.
  auto s = make(m.launch(), {service("svc", Json{{"cmd", "{dir}/missing"}})}, clock, {{"dir", m.dir.path().string()}});
  for (int round = 1; round <= 2; ++round) {
    s->start("svc");
    // wait_tasks returns with no pause pending: a program that cannot be spawned is not retried.
    ASSERT_TRUE(s->wait_tasks(30s));
    EXPECT_EQ(status_of(*s, "svc"), Status::failed("{dir}/missing не запускается: No such file or directory"));
    EXPECT_FALSE(state(*s, "svc", [](State& st) { return st.desired; }));
    // Each start adds exactly one failure note, so the count equals the round number.
    EXPECT_EQ(count(notes(*s, "svc"), "не запускается: No such file or directory"), static_cast<std::size_t>(round));
  }
  EXPECT_THAT(notes(*s, "svc"), ElementsAre("запускаю", "не запускается: No such file or directory", "запускаю",
                                            "не запускается: No such file or directory"));
}

TEST(Supervise, KeepsOffAPortAnotherProcessHolds) {
  Machine m;
  TestClock clock;
  // The port is held by this process, not by any child of the supervisor, so the supervisor treats
  // it as foreign.
  Port held(true, 64);  // listens, never accepts
  const std::string& addr = held.addr();
  auto s = make(m.launch(),
                {service("svc", sh("exec sleep 30"), {{"health", {{"tcp", {{"addr", addr}, {"interval_s", 7}}}}}})},
                clock);
  // Before spawning, the supervisor checks the service's TCP health address. While something else
  // answers there, it does not spawn.
  s->start("svc");
  for (int round = 0; round < 2; ++round) {
    // Nine checks are followed by a 3 s wait each, with the note numbering the try out of 10.
    for (int tries = 1; tries <= 9; ++tries) {
      SCOPED_TRACE(tries);
      ASSERT_TRUE(clock.sleeping(3s));
      EXPECT_EQ(status_of(*s, "svc"), Status::unhealthy("жду, пока освободится " + addr));
      EXPECT_EQ(notes(*s, "svc").back(), fmt::format("{} ещё занят, пробую снова ({} из 10)", addr, tries));
      ASSERT_TRUE(clock.pass(3s));
    }
    // The tenth busy check gives up for the round: status Failed and a 60 s wait before the next
    // round of tries.
    ASSERT_TRUE(clock.sleeping(60s));
    EXPECT_EQ(status_of(*s, "svc"),
              Status::failed("порт " + addr + " занят другим процессом — похоже, остался от прошлого запуска"));
    EXPECT_EQ(notes(*s, "svc").back(), "не запускаю: " + addr + " держит кто-то чужой");
    // The listener is closed during the second round's 60 s wait, so the check after it finds the
    // address silent.
    if (round == 1) held.close();
    ASSERT_TRUE(clock.pass(60s));
  }
  // The address went silent: the service is spawned at the next check.
  ASSERT_TRUE(eventually([&] { return status_of(*s, "svc") == Status::running(); }));
  // Both rounds of waiting spawned nothing; only the final check led to a start.
  EXPECT_EQ(count(notes(*s, "svc"), "запускаю"), 1u);
  EXPECT_EQ(count(notes(*s, "svc"), "не запускаю: " + addr + " держит кто-то чужой"), 2u);
  // The clock is opened first, so the health loop's sleeps cannot hold up the stop and the wait.
  clock.open();
  s->stop("svc");
  ASSERT_TRUE(s->wait_tasks(30s));
}

// ---------------------------------------------------------------- health loop

TEST(HealthLoop, GraceThenUnhealthyThenRunning) {
  Machine m;
  TestClock clock;
  Json check = sh("test -e \"$0\"", {"{dir}/ok"});
  // An interval of 0 is raised to the 1 s minimum, as the probe helper's `clock.pass(1s)` relies
  // on.
  check["interval_s"] = 0;
  auto s = make(m.launch(),
                {service("svc", sh("exec sleep 30"), {{"health", {{"command", check}}}, {"start_grace_s", 45}})}, clock,
                {{"dir", m.dir.path().string()}});
  s->start("svc");
  ASSERT_TRUE(eventually([&] { return status_of(*s, "svc") == Status::running(); }));
  // Every probe comes one interval (at least 1 s) after the last; each outcome
  // is in place when the loop sleeps again.
  auto probe = [&] {
    EXPECT_TRUE(clock.pass(1s));
    EXPECT_TRUE(clock.sleeping(1s));
    return status_of(*s, "svc");
  };
  // The check fails (no ok file yet), but the 45 s grace after the spawn keeps the status at
  // starting.
  EXPECT_EQ(probe(), Status::starting()) << "1 s after the spawn, within the grace";
  // Moving 50 s ahead puts the next probe past the 45 s grace, so the same failing check now gives
  // unhealthy.
  clock.advance(50s);
  EXPECT_EQ(probe(), Status::unhealthy("/bin/sh вернул exit status: 1"));
  testsupport::write_file(m.dir / "ok", "");
  EXPECT_EQ(probe(), Status::running());
  // Statuses that are not a running service's are never probed.
  s->set_status(*s->component("svc"), Status::failed("чужая оценка"));
  EXPECT_EQ(probe(), Status::failed("чужая оценка"));

  clock.open();
  s->stop("svc");
  ASSERT_TRUE(s->wait_tasks(30s));
}

TEST(HealthLoop, OneHealthLoopAfterAStopAndAStart) {
  // Restarting for ever, so both runs stay desired while the test looks.
  Machine m;
  TestClock clock;
  auto s = make(m.launch(),
                {service("svc", sh("exit 0"), {{"restart", "always"}, {"health", {{"process", {{"interval_s", 9}}}}}})},
                clock);
  // Counts the 9 s sleeps among the pending ones, after waiting for at least `at_least` sleepers.
  auto nines = [&](std::size_t at_least, std::chrono::milliseconds wait) {
    auto p = clock.pending(at_least, wait);
    return std::count(p.begin(), p.end(), 9s);
  };
  s->start("svc");
  ASSERT_EQ(nines(2, 30s), 1);  // the health loop and the restart pause
  s->stop("svc");
  s->start("svc");
  // The old run's health loop and pause sleep on alongside the new run's, so two 9 s sleeps are
  // pending.
  ASSERT_EQ(nines(4, 30s), 2);  // the old run's loops still sleep
  ASSERT_TRUE(clock.pass(9s));  // the old health loop wakes and ends
  ASSERT_TRUE(clock.pass(9s));  // the new one probes and sleeps again
  // After both 9 s releases, only the new health loop goes back to sleep.
  ASSERT_TRUE(clock.sleeping(9s));
  EXPECT_EQ(nines(4, 200ms), 1) << "one health loop is left";
  EXPECT_EQ(status_of(*s, "svc"), Status::running()) << "a process entry is always healthy";
  s->stop("svc");
  clock.open();
  ASSERT_TRUE(s->wait_tasks(30s));
}

// ---------------------------------------------------------------- stop

TEST(Stop, ATermIgnoringServiceIsKilledAfterTheWait) {
  Machine m;
  // Scaled mode lets the stop's long waits pass without a test releasing each sleep.
  TestClock clock(TestClock::Mode::Scaled);
  auto s = make(m.launch(), {service("stubborn", sh("trap '' TERM; echo ready; while :; do sleep 1; done"))}, clock);
  s->start("stubborn");
  // Waiting for "ready" makes sure the TERM trap is in place before the stop sends TERM, so the
  // kill path is what gets tested.
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : s->logs("stubborn"))
      if (l.stream == logs::Stream::Stdout && l.text == "ready") return true;
    return false;
  }));
  auto pid = *pid_of(*s, "stubborn");
  auto before = clock.steady();
  s->stop("stubborn");
  auto took = clock.steady() - before;
  // The stop waits at least 10 s of clock time after TERM before it kills.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(status_of(*s, "stubborn"), Status::stopped());
  EXPECT_EQ(pid_of(*s, "stubborn"), std::nullopt);
  EXPECT_EQ(count(notes(*s, "stubborn"), "останавливаю"), 1u);
  ASSERT_TRUE(s->wait_tasks(30s));
  // The supervise loop of the run that was stopped must not overwrite Stopped after the process
  // ends.
  EXPECT_EQ(status_of(*s, "stubborn"), Status::stopped()) << "the loop of the stopped run wrote nothing";
}

TEST(Stop, AListenerLeftOverIsEndedOnlyWhenItRunsTheServiceCommand) {
  const std::string& script = kLeftover;
  struct Case {
    // Only `-c {script}` expands to exactly the leftover's command line. An extra argument or a
    // missing `-c` makes it a different command.
    std::vector<std::string> start_args;  // of the manifest; the leftover runs ["-c", script]
    bool ended;
  };
  const Case cases[] = {
      {{"-c", "{script}"}, true},
      {{"-c", "{script}", "--other"}, false},
      {{"{script}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_args.size());
    Machine m;
    TestClock clock(TestClock::Mode::Scaled);
    std::string port;
    auto child = leftover(port);
    ASSERT_FALSE(port.empty());
    auto pid = static_cast<std::uint32_t>(child.pid());
    // From here on only the reaper thread touches the Child.
    std::optional<common::child::Exit> exit;
    // The reaper reaps the leftover as soon as it dies. Otherwise it would stay a zombie and still
    // count as alive.
    std::thread reaper([&] { exit = child.wait(); });
    std::string addr = "127.0.0.1:" + port;

    auto s = make(m.launch(),
                  {service("brain", Json{{"cmd", "/usr/bin/python3"}, {"args", c.start_args}},
                           {{"health", {{"tcp", {{"addr", addr}}}}}})},
                  clock, {{"script", script}});
    // A Failed status with no pid leaves the listener on the health port as the only thing the
    // stop can end.
    s->set_status(*s->component("brain"), Status::failed("порт занят"));
    s->stop("brain");
    EXPECT_EQ(status_of(*s, "brain"), Status::stopped());
    if (c.ended) {
      reaper.join();
      // A matching command is ended with SIGTERM and counts as an ordinary stop note.
      EXPECT_EQ(exit->signal, SIGTERM);
      EXPECT_THAT(notes(*s, "brain"), ElementsAre("останавливаю"));
    } else {
      EXPECT_TRUE(alive(pid));
      // A listener with a different command is left running, and the note names its address and
      // pid.
      EXPECT_THAT(notes(*s, "brain"),
                  ElementsAre(fmt::format("{} держит чужой процесс (pid {}), его не трогаю", addr, pid)));
      // The group is still ours: the reaper has not reaped it yet.
      ::killpg(static_cast<pid_t>(pid), SIGKILL);
      reaper.join();
    }
  }
}

// Leaving the process ends the children this supervisor started (with what
// they started, also one that ignores TERM) and nothing else: a program on a
// service's health port that runs the very same command is not its child and
// stays.
TEST(EndChildren, OwnProcessGroupsOnlyNeverAPortLookup) {
  Machine m;
  TestClock clock(TestClock::Mode::Scaled);
  std::string port;
  // The foreign leftover runs the exact command the "brain" service would run and listens on its
  // health port. "brain" itself is never started.
  auto foreign = leftover(port);
  ASSERT_FALSE(port.empty());

  TempDir dir;
  const fs::path grandchild = dir / "grandchild";
  auto s = make(m.launch(),
                {service("own", sh("sleep 600 & echo $! > \"$0\"; wait", {grandchild.string()})),
                 service("stubborn", sh("trap '' TERM; echo ready; while :; do sleep 1; done")),
                 service("brain", Json{{"cmd", "/usr/bin/python3"}, {"args", {"-c", "{script}"}}},
                         {{"health", {{"tcp", {{"addr", "127.0.0.1:" + port}}}}}})},
                clock, {{"script", kLeftover}});
  s->start("own");
  s->start("stubborn");
  // The pid file must be non-empty, so the pid is not read while it is half written.
  ASSERT_TRUE(eventually([&] { return fs::exists(grandchild) && fs::file_size(grandchild) > 0; }));
  // Three lines means "ready" has come, so the TERM trap of "stubborn" is installed.
  ASSERT_TRUE(eventually([&] { return s->logs("stubborn").size() >= 3; }));  // запускаю, запущен, ready
  const auto own = *pid_of(*s, "own");
  const auto stubborn = *pid_of(*s, "stubborn");
  const auto sleeper = static_cast<std::uint32_t>(std::stoul(testsupport::read_file(grandchild)));

  // end_children has to escalate past the TERM that "stubborn" ignores and reach the grandchild
  // too.
  s->end_children();
  // The grandchild is reaped by whoever adopted it: a zombie counts as ended.
  for (auto pid : {own, stubborn, sleeper}) EXPECT_FALSE(testsupport::running(pid)) << pid;
  // The foreign listener survives because end_children goes by its own children, not by who holds
  // a service's port.
  EXPECT_TRUE(alive(static_cast<std::uint32_t>(foreign.pid())));
  for (const char* id : {"own", "stubborn", "brain"})
    EXPECT_FALSE(state(*s, id, [](State& st) { return st.desired; })) << id;
  ASSERT_TRUE(s->wait_tasks(30s));
  EXPECT_EQ(pid_of(*s, "own"), std::nullopt);
  EXPECT_EQ(status_of(*s, "own"), Status::stopped());
  EXPECT_TRUE(alive(static_cast<std::uint32_t>(foreign.pid())));
  // The foreign leftover is not the supervisor's to end, so the test kills it itself.
  foreign.kill();
}

// Every service child is noted while it runs, under its component, with the
// command it was spawned with, and struck out once it has ended: after a
// stop, and after the exit's end of all children.
TEST(EndChildren, EachServiceChildIsNotedWhileItRuns) {
  Machine m;
  TestClock clock(TestClock::Mode::Scaled);
  TempDir dir;
  // The Children record is shared with the supervisor, so the test can read what it noted in the
  // file under the temp dir.
  auto children = std::make_shared<process::Children>(process::children_file(dir.path()));
  const std::string script = "echo ready; while :; do sleep 1; done";
  auto s = make(m.launch(), {service("svc", sh(script))}, clock, {}, children);
  // Returns the single noted pid, or nullopt once the entry is struck out. It also checks the id
  // and the command the child was spawned with.
  auto noted_pid = [&]() -> std::optional<std::uint32_t> {
    auto noted = children->noted();
    if (noted.empty()) return std::nullopt;
    EXPECT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].id, "svc");
    EXPECT_EQ(noted[0].command, (std::vector<std::string>{"/bin/sh", "-c", script}));
    return noted[0].pid;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    s->start("svc");
    // The entry must exist while the child runs and carry the same pid as the State.
    ASSERT_TRUE(eventually([&] { return pid_of(*s, "svc") && noted_pid() == pid_of(*s, "svc"); }));
    // The first round strikes the entry through stop, the second through end_children.
    if (round == 0) s->stop("svc");
    else s->end_children();
    EXPECT_TRUE(eventually([&] { return !noted_pid(); }));
    ASSERT_TRUE(s->wait_tasks(30s));
  }
}

TEST(Stop, NothingToEnd) {
  // No pid and no listener: Stopped at once, without a line.
  struct Case {
    Json extra;
  };
  const Case cases[] = {
      {Json::object()},
      {{{"health", {{"http", {{"url", "http://127.0.0.1:1/"}}}}}}},
      {{{"health", {{"tcp", {{"addr", "localhost:http"}}}}}}},  // no port number: lsof is not asked
      {{{"health", {{"tcp", {{"addr", "127.0.0.1:1"}}}}}}},     // nothing listens there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    Machine m;
    TestClock clock;
    auto s = make(m.launch(), {service("svc", sh("exit 0"), c.extra), tool("t")}, clock);
    // A Failed status with no pid gives the stop nothing to signal, so it only sets Stopped and
    // writes no line.
    s->set_status(*s->component("svc"), Status::failed("раньше"));
    s->set_status(*s->component("t"), Status::ready());
    s->stop("svc");
    s->stop("t");
    EXPECT_EQ(status_of(*s, "svc"), Status::stopped());
    EXPECT_TRUE(notes(*s, "svc").empty());
    EXPECT_EQ(status_of(*s, "t"), Status::ready()) << "a tool is left as it is";
    // A stop on a tool starts no loop, so the run counter stays at 0.
    EXPECT_EQ(state(*s, "t", [](State& st) { return st.run; }), 0u);
  }
}

TEST(Stop, AProcessThatOutlivesBothSignalsIsReported) {
  Machine m;
  TestClock clock(TestClock::Mode::Scaled);
  // A child that has ended but is not reaped yet still answers to kill(2).
  auto zombie = common::child::spawn({.program = "/bin/true"});
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the pid stays a zombie that kill(pid, 0) still
  // finds.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie.pid()), &info, WEXITED | WNOWAIT), 0);
  auto pid = static_cast<std::uint32_t>(zombie.pid());

  auto s = make(m.launch(), {service("svc", sh("exit 0"))}, clock);
  auto c = s->component("svc");
  // The zombie's pid is written straight into State, as if the supervisor had spawned it.
  c->with_state([&](State& st) { st.pid = pid; });
  s->set_status(*c, Status::running());
  auto before = clock.steady();
  try {
    // Both signals leave the zombie in place, so stop has to throw an error of kind Stop.
    s->stop("svc");
    ADD_FAILURE() << "stopped";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Stop);
    EXPECT_EQ(std::string(e.what()), fmt::format("не остановить svc: процесс {} пережил и SIGTERM, и SIGKILL", pid));
  }
  // The stop sat through both the TERM wait and the KILL wait, 15 s or more in all.
  EXPECT_GE(clock.steady() - before, 15s);
  // When the stop fails, status and pid stay as they were, but desired is cleared anyway.
  EXPECT_EQ(status_of(*s, "svc"), Status::running());
  EXPECT_EQ(pid_of(*s, "svc"), pid);
  EXPECT_FALSE(state(*s, "svc", [](State& st) { return st.desired; }));
}

TEST(Stop, AStartWaitsForAStopInProgress) {
  Machine m;
  TestClock clock;
  auto s = make(m.launch(), {service("svc", sh("trap '' TERM; echo ready; while :; do sleep 1; done"))}, clock);
  s->start("svc");
  ASSERT_TRUE(eventually([&] { return s->logs("svc").size() >= 3; }));  // запускаю, запущен, ready
  auto old = *pid_of(*s, "svc");

  // The stop blocks, waiting for a process that ignores TERM.
  std::thread stopper([&] { s->stop("svc"); });
  // The stop waits in 200 ms steps of the clock. Seeing one pending means it has begun waiting.
  ASSERT_TRUE(clock.sleeping(200ms));  // the stop waits for the process to go
  std::atomic<bool> started{false};
  std::thread starter([&] {
    s->start("svc");
    started = true;
  });
  // Five steps is 1 s of clock time, still within the TERM wait, and the concurrent start must
  // still be blocked.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(clock.pass(200ms));
  EXPECT_FALSE(started) << "the start waits for the stop";
  // Opening the clock lets the stop use up its waits, kill the old process and return. Only then
  // does the start go ahead.
  clock.open();  // the stop runs out its waits and kills
  stopper.join();
  starter.join();
  EXPECT_FALSE(alive(old));
  // A new pid that differs from the old one proves the start ran after the kill, not before it.
  ASSERT_TRUE(eventually([&] { return pid_of(*s, "svc").value_or(old) != old; })) << "the start ran after";
  EXPECT_TRUE(state(*s, "svc", [](State& st) { return st.desired; }));
  s->stop("svc");
  ASSERT_TRUE(s->wait_tasks(30s));
}

// ---------------------------------------------------------------- actions

TEST(Actions, OutcomeLines) {
  Machine m;
  TestClock clock(TestClock::Mode::Scaled);
  auto s = make(m.launch(), {service("svc", sh("exec sleep 30")), tool("t")}, clock);
  struct Case {
    std::string action, id, line;
  };
  const Case cases[] = {
      {"start", "nosuch", "start nosuch: не вышло — нет компонента nosuch"},
      {"stop", "nosuch", "stop nosuch: не вышло — нет компонента nosuch"},
      {"restart", "nosuch", "restart nosuch: не вышло — нет компонента nosuch"},
      {"install", "nosuch", "install nosuch: не вышло — нет компонента nosuch"},
      {"start", "t", "start t: не вышло — компонент t — не сервис, его нельзя запускать"},
      {"stop", "t", "stop t: готово"},
      {"restart", "t", "restart t: не вышло — компонент t — не сервис, его нельзя запускать"},
      {"install", "t", "install t: готово"},  // no install block
  };
  // run_action turns each outcome, success or error, into a single line "action id: …". Unknown
  // ids and services-only actions on a tool become failure lines.
  for (const auto& c : cases) EXPECT_EQ(run_action(*s, c.action, c.id), c.line);
  // The tool ends Stopped with no log lines: neither its stop nor its install without an install
  // block wrote any.
  EXPECT_EQ(status_of(*s, "t"), Status::stopped());
  EXPECT_TRUE(s->logs("t").empty());

  EXPECT_EQ(run_action(*s, "start", "svc"), "start svc: готово");
  ASSERT_TRUE(eventually([&] { return status_of(*s, "svc") == Status::running(); }));
  auto first = *pid_of(*s, "svc");
  auto before = clock.steady();
  EXPECT_EQ(run_action(*s, "restart", "svc"), "restart svc: готово");
  // The restart takes at least 2 s of clock time before it returns.
  EXPECT_GE(clock.steady() - before, 2s);
  EXPECT_FALSE(alive(first));
  ASSERT_TRUE(eventually(
      [&] { return pid_of(*s, "svc").value_or(first) != first && status_of(*s, "svc") == Status::running(); }));
  // A restart writes the stop note and then a fresh start and started pair.
  EXPECT_THAT(notes(*s, "svc"), ElementsAre("запускаю", HasSubstr("запущен (pid"), "останавливаю", "запускаю",
                                            HasSubstr("запущен (pid")));
  EXPECT_EQ(run_action(*s, "stop", "svc"), "stop svc: готово");
  ASSERT_TRUE(s->wait_tasks(30s));
  EXPECT_EQ(status_of(*s, "svc"), Status::stopped());
}

TEST(Actions, StartModeStartsTheRolesServicesAndWhatTheyNeed) {
  Machine m;
  TestClock clock;
  // `restart: never` makes each service run once and exit, so each start note counts one start.
  const Json once = {{"restart", "never"}};
  auto with = [&](Json modes, Json deps = Json::array()) {
    Json e = once;
    e["modes"] = std::move(modes);
    e["depends_on"] = std::move(deps);
    return e;
  };
  // "c" belongs only to the recorder mode, but "b" depends on it; "any" lists no modes and so
  // belongs to every mode.
  auto s = make(m.launch(),
                {tool("t", {{"modes", {"standalone"}}}), service("node-only", sh("exit 0"), with({"node"})),
                 service("b", sh("exit 0"), with({"standalone"}, {"c"})),
                 service("c", sh("exit 0"), with({"recorder"})), service("any", sh("exit 0"), with(Json::array()))},
                clock);
  std::vector<manifest::Manifest> ms;
  // The ManifestSet passed to start_mode is rebuilt from the components' own parsed manifests.
  for (const auto& id : {"t", "node-only", "b", "c", "any"}) ms.push_back(s->component(id)->manifest());
  s->start_mode(manifest::ManifestSet::from_manifests(std::move(ms)), manifest::Mode::Standalone);
  ASSERT_TRUE(s->wait_tasks(30s));
  for (const auto& [id, started] : std::vector<std::pair<std::string, bool>>{
           {"t", false}, {"node-only", false}, {"b", true}, {"c", true}, {"any", true}}) {
    // A tool is never started, even when its mode matches.
    EXPECT_EQ(count(notes(*s, id), "запускаю"), started ? 1u : 0u) << id;
  }
}

// ---------------------------------------------------------------- install

TEST(Install, ByTheMethodForThisPlatform) {
  // Every installer names itself in "ran" and, unless told otherwise, puts the
  // file the probe looks for in place.
  auto installer = [](const std::string& name, const std::string& then = "touch \"$1\"") {
    // `$0` is the ran file and `$1` the present file. Each installer appends its name to ran, then
    // by default creates present.
    return sh("echo " + name + " >> \"$0\"; " + then, {"{dir}/ran", "{dir}/present"});
  };
  const Json probe = {{"path", "{dir}/present"}};
  struct Case {
    std::string what;
    Json manifest_extra;
    std::string ran;                     // what the "ran" file holds afterwards
    std::optional<std::string> failure;  // of the install, also the Failed reason
    bool present_before = false;
  };
  const Case cases[] = {
      {"macos first",
       {{"install", {{"macos", installer("macos")}, {"cmd", installer("cmd")}, {"brew", "fmla"}}}, {"probe", probe}},
       "macos\n",
       std::nullopt},
      {"then cmd",
       {{"install", {{"cmd", installer("cmd")}, {"brew", "fmla"}, {"winget", "X.Y"}}}, {"probe", probe}},
       "cmd\n",
       std::nullopt},
      {"then brew",
       {{"install", {{"brew", "fmla"}, {"windows", installer("windows")}}}, {"probe", probe}},
       "brew install fmla\n",
       std::nullopt},
      {"no method here",
       {{"install", {{"winget", "X.Y"}, {"windows", installer("windows")}}}, {"probe", probe}},
       "",
       "для этой платформы способ установки не описан"},
      {"no method, present anyway", {{"install", {{"winget", "X.Y"}}}, {"probe", probe}}, "", std::nullopt, true},
      {"installer fails",
       {{"install", {{"cmd", installer("cmd", "echo warming up >&2; echo ' boom ' >&2; exit 1")}}}, {"probe", probe}},
       "cmd\n",
       "установка вернула exit status: 1: boom"},
      {"installer fails silently",
       {{"install", {{"cmd", installer("cmd", "exit 1")}}}, {"probe", probe}},
       "cmd\n",
       "установка вернула exit status: 1: "},
      {"installer fails, present anyway",
       {{"install", {{"cmd", installer("cmd", "touch \"$1\"; exit 1")}}}, {"probe", probe}},
       "cmd\n",
       std::nullopt},
      {"installed nothing",
       {{"install", {{"cmd", installer("cmd", "true")}}}, {"probe", probe}},
       "cmd\n",
       "после установки компонент не нашёлся"},
      {"installer missing",
       {{"install", {{"cmd", {{"cmd", "{dir}/no-installer"}}}}}, {"probe", probe}},
       "",
       "установщик не запустился: No such file or directory"},
      {"no probe", {{"install", {{"cmd", installer("cmd", "true")}}}}, "cmd\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    TestClock clock;
    // A fake brew where the child's PATH finds it first, before the daemon's own.
    fs::create_directories(m.state / "bin");
    testsupport::write_file(m.state / "bin" / "brew",
                            "#!/bin/sh\necho brew \"$@\" >> \"$AMBREL_TEST_DIR/ran\"\n"
                            "touch \"$AMBREL_TEST_DIR/present\"\n");
    // The fake brew must be executable, or running it would fail to spawn.
    fs::permissions(m.state / "bin" / "brew", fs::perms::owner_all);
    // The guard sets the variable for this case only.
    EnvGuard dir_env("AMBREL_TEST_DIR", m.dir.path().string());
    if (c.present_before) testsupport::write_file(m.dir / "present", "");

    // The path passed to launch is the child's PATH, which makes the fake brew under state/bin the
    // one that runs.
    auto s = make(m.launch("/usr/bin:/bin"), {tool("x", c.manifest_extra)}, clock, {{"dir", m.dir.path().string()}});
    auto events = s->events().subscribe();
    std::string line = run_action(*s, "install", "x");
    EXPECT_EQ(line, c.failure ? "install x: не вышло — " + *c.failure : "install x: готово");
    // A successful install leaves Stopped and installed true; a failure leaves Failed with the
    // same reason as the line, and installed false.
    EXPECT_EQ(status_of(*s, "x"), c.failure ? Status::failed(*c.failure) : Status::stopped());
    EXPECT_EQ(state(*s, "x", [](State& st) { return st.installed; }), !c.failure);
    // Installation writes exactly one note, whatever the outcome.
    EXPECT_THAT(notes(*s, "x"), ElementsAre("устанавливаю"));
    EXPECT_EQ(fs::exists(m.dir / "ran") ? testsupport::read_file(m.dir / "ran") : "", c.ran);
    auto first = events->try_next();
    ASSERT_TRUE(first && first->kind == Event::Kind::Status);
    // The first status event is always Installing, sent before the installer runs.
    EXPECT_EQ(first->status, Status::installing());
    if (!c.failure) {
      // A tool moves from Stopped to Ready only when probed.
      s->probe_all();
      EXPECT_EQ(status_of(*s, "x"), Status::ready()) << "a tool shows Ready at the next probe";
    }
  }
}

TEST(Install, WithoutAnInstallBlockNothingChanges) {
  Machine m;
  TestClock clock;
  auto s = make(m.launch(), {service("svc", sh("exit 0"))}, clock);
  s->set_status(*s->component("svc"), Status::failed("как было"));
  // A service without an install block is left untouched: status, logs, and installed still unset.
  s->install("svc");
  EXPECT_EQ(status_of(*s, "svc"), Status::failed("как было"));
  EXPECT_TRUE(s->logs("svc").empty());
  EXPECT_EQ(state(*s, "svc", [](State& st) { return st.installed; }), std::nullopt);
}

}  // namespace components_supervise_test
}  // namespace dedivu_duze::supervisor
