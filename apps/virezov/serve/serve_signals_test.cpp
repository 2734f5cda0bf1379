// `virezov serve` run as a process, with the services it starts: one daemon
// per state folder, the signals that end it, and what a killed one left.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/child.hpp"
#include "common/files.hpp"
#include "serve/test_serve.hpp"
#include "support/daemon.hpp"
#include "support/testsupport.hpp"

namespace serve_signals_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace serve_testing;
using nlohmann::json;
using testsupport::Installation;

// A service program: appends its pid to the file `argv[2]` once it listens on
// 127.0.0.1:`argv[1]`, then waits.
const std::string kListener =
    "import os, socket, sys, time\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "s.listen()\n"
    "with open(sys.argv[2], 'a') as f: f.write(str(os.getpid()) + '\\n')\n"
    "time.sleep(600)\n";

std::vector<std::string> listener_args(std::uint16_t port, const fs::path& pids) {
  return {"-c", kListener, std::to_string(port), pids.string()};
}

// A manifest of the state folder: the listener as a service with a tcp health check.
void listener_service(const Installation& at, const std::string& id, std::uint16_t port, const fs::path& pids) {
  testsupport::write_file(at.state / "manifests" / (id + ".json"),
                          json{{"id", id},
                               {"name", id},
                               {"kind", "service"},
                               {"start", {{"cmd", "/usr/bin/python3"}, {"args", listener_args(port, pids)}}},
                               {"health", {{"tcp", {{"addr", "127.0.0.1:" + std::to_string(port)}}}}}}
                              .dump());
}

// Whether `file` holds the line `text` (waited for up to 60 s).
bool holds_line(const fs::path& file, const std::string& text) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    std::error_code ec;
    if (fs::exists(file, ec) && ("\n" + testsupport::read_file(file)).find("\n" + text + "\n") != std::string::npos)
      return true;
  }
  return false;
}

// A free TCP port of 127.0.0.1 other than the installation's two.
std::uint16_t other_port(const Installation& at) {
  for (;;) {
    auto p = testsupport::free_port_pair();
    if (p != at.port && p != at.port + 1 && p + 1 != at.port) return p;
  }
}

// One daemon per state folder: a second `serve` names the first one's pid and
// ends with status 1, having printed, started and stopped nothing; the first
// one's service keeps running as the same process.
TEST(Serve, ASecondDaemonOnTheSameStateFolderTouchesNothing) {
  Installation at;
  trust(at, seed(2));
  const auto port = other_port(at);
  const fs::path pids = at.home / "svc.pids";
  listener_service(at, "svc", port, pids);

  auto first = at.run({"serve"});
  ASSERT_TRUE(first->wait_for(listening(at))) << first->report();
  auto started = pids_in(pids, 1);
  ASSERT_EQ(started.size(), 1u) << first->report();
  const std::string lock = testsupport::read_file(at.state / "serve.lock");
  EXPECT_EQ(lock, std::to_string(first->pid()) + "\n");

  auto second = at.run({"serve"});
  auto exit = second->wait_exit(60s);
  ASSERT_TRUE(exit) << second->report();
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(second->out(), "");
  EXPECT_EQ(second->err(), "Error: мозг уже работает с папкой " + at.state.path().string() + " (pid " +
                               std::to_string(first->pid()) + ")\n");
  EXPECT_EQ(testsupport::read_file(at.state / "serve.lock"), lock);

  EXPECT_TRUE(testsupport::running(started[0]));
  EXPECT_EQ(pids_in(pids, 1), started) << "the service was not started again";
  EXPECT_FALSE(first->wait_exit(0ms)) << first->report();

  ::kill(first->pid(), SIGTERM);
  ASSERT_TRUE(first->wait_exit(60s));
  EXPECT_FALSE(testsupport::running(started[0]));
}

// SIGTERM (launchd's unload) and SIGINT (Ctrl-C) end the daemon by that
// signal after its own service has ended; a program on another service's
// health port that runs that service's very command is not the daemon's child
// and keeps running.
TEST(Serve, ASignalEndsTheDaemonsOwnChildrenOnly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Installation at;
    trust(at, seed(2));
    const auto own_port = other_port(at);
    auto foreign_port = other_port(at);
    while (foreign_port == own_port) foreign_port = other_port(at);
    const fs::path own_pids = at.home / "own.pids", foreign_pids = at.home / "foreign.pids";
    listener_service(at, "own", own_port, own_pids);
    listener_service(at, "gateway", foreign_port, foreign_pids);
    // Left over from somewhere else, on the port of "gateway", with its command.
    common::child::Command leftover{.program = "/usr/bin/python3", .args = listener_args(foreign_port, foreign_pids)};
    auto foreign = common::child::spawn(leftover);
    ASSERT_EQ(pids_in(foreign_pids, 1).size(), 1u);

    auto d = at.run({"serve"});
    ASSERT_TRUE(d->wait_for(listening(at))) << d->report();
    auto own = pids_in(own_pids, 1);
    ASSERT_EQ(own.size(), 1u) << d->report();

    ::kill(d->pid(), sig);
    auto exit = d->wait_exit(60s);
    ASSERT_TRUE(exit) << d->report();
    EXPECT_EQ(exit->signal, sig) << d->report();
    EXPECT_FALSE(testsupport::running(own[0]));
    EXPECT_TRUE(testsupport::running(foreign.pid()));
    EXPECT_EQ(pids_in(foreign_pids, 1), std::vector<long>{foreign.pid()});
    EXPECT_EQ(testsupport::sanitizer_report(d->err()), "");
    foreign.kill();
  }
}

// A daemon killed outright leaves its service running in a process group of
// its own. The next daemon ends that very process, and what it started, before
// it starts the service again, and says so.
TEST(Serve, TheNextDaemonEndsTheServiceAKilledOneLeftAndStartsItsOwn) {
  Installation at;
  trust(at, seed(2));
  const fs::path pids = at.home / "svc.pids";
  shell_service(at, "svc", "sleep 600 & echo $! >> \"$0\"; echo $$ >> \"$0\"; wait", pids);

  auto first = at.run({"serve"});
  ASSERT_TRUE(first->wait_for(listening(at))) << first->report();
  const auto orphan = pids_in(pids, 2);  // its sleep, then the service itself
  ASSERT_EQ(orphan.size(), 2u) << first->report();
  // Killed once the daemon has noted its child, as it does right after the spawn.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto noted = common::files::read_if_exists(at.state / "serve.children.json");
    return noted && json::parse(*noted)["svc"]["pid"] == orphan[1];
  })) << first->report();
  first->kill();
  for (long pid : orphan) ASSERT_TRUE(testsupport::running(pid)) << "outlived the first daemon";

  auto second = at.run({"serve"});
  ASSERT_TRUE(second->wait_for(listening(at))) << second->report();
  EXPECT_NE(
      second->out().find("svc (pid " + std::to_string(orphan[1]) + ") остался от прошлого запуска — остановлен\n"),
      std::string::npos)
      << second->report();
  for (long pid : orphan) EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::running(pid); })) << pid;
  const auto started = pids_in(pids, 4);
  ASSERT_EQ(started.size(), 4u) << second->report();
  for (std::size_t i : {2u, 3u}) EXPECT_TRUE(testsupport::running(started[i])) << "the second daemon's own";

  ::kill(second->pid(), SIGTERM);
  ASSERT_TRUE(second->wait_exit(60s)) << second->report();
  for (std::size_t i : {2u, 3u})
    EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::running(started[i]); }));
  EXPECT_EQ(testsupport::sanitizer_report(second->err()), "");
}

// A second signal while the daemon waits for a child that ignores TERM ends
// the daemon at once: the child is still there, not yet sent KILL.
TEST(Serve, ASecondSignalEndsItAtOnce) {
  Installation at;
  trust(at, seed(2));
  const fs::path pids = at.home / "stubborn.pids";
  shell_service(at, "stubborn", "trap 'echo term >> \"$0\"' TERM; echo $$ >> \"$0\"; while :; do sleep 1; done", pids);
  auto d = at.run({"serve"});
  ASSERT_TRUE(d->wait_for(listening(at))) << d->report();
  auto stubborn = pids_in(pids, 1);
  ASSERT_EQ(stubborn.size(), 1u) << d->report();

  ::kill(d->pid(), SIGTERM);
  ASSERT_TRUE(holds_line(pids, "term")) << d->report();
  ::kill(d->pid(), SIGTERM);
  auto exit = d->wait_exit(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_TRUE(testsupport::running(stubborn[0]));
  ::killpg(static_cast<pid_t>(stubborn[0]), SIGKILL);
}

}  // namespace serve_signals_test
