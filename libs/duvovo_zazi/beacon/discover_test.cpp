/*
 * Tests the beacon's naming helpers and its failure without a responder, then advertises through a
 * real avahi-daemon and checks what avahi-browse resolves. For that last test the process forks a
 * child that runs scenario, which sets up private mount and network namespaces, a veth link, its
 * own system bus and avahi-daemon, then starts the beacon and browses for it. The child writes
 * each problem as a line to a pipe and exits with 0 on success, kSkip when the machine cannot host
 * the setup, or 1 otherwise.
 */
#include "duvovo_zazi/beacon/discover.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::discover {
namespace beacon_discover_test {

namespace fs = std::filesystem;
using testsupport::EnvGuard;
using testsupport::TempDir;
using testsupport::write_file;

TEST(Beacon, Names) {
  const std::pair<std::string, std::string> cases[] = {
      {"Office.Mac", "Office-Mac"},
      {"a.b.c", "a-b-c"},
      {"Мой Мак", "Мой Мак"},
      {"", ""},
  };
  for (const auto& [machine, instance] : cases) EXPECT_EQ(instance_name(machine), instance);
  EXPECT_EQ(full_name("Office-Mac"), "Office-Mac._ambrel._tcp.local.");
  // One backslash in the instance becomes two in the full name.
  EXPECT_EQ(full_name("a\\b"), "a\\\\b._ambrel._tcp.local.");
}

TEST(Beacon, WithoutAResponderStartFailsAndPrintsNothing) {
  TempDir tmp;
  // With the system bus pointed at a socket path that does not exist, the DNS-SD layer has no
  // daemon to reach, so start must fail; the captured streams then show that nothing, not even the
  // compatibility layer's warning, was printed.
  EnvGuard bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  try {
    Beacon::start("Office.Mac", 19200);
    ADD_FAILURE() << "started without a responder";
  } catch (const BeaconError& e) {
    EXPECT_NE(e.code(), 0);
    EXPECT_THAT(e.what(), ::testing::StartsWith("не удалось объявить мозг в локальной сети"));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- with a real avahi-daemon, in namespaces of its own ----

// Starts a program in the background into `daemon`, with its output and
// errors appended to `log`; `daemon` stays empty when it cannot be started.
void start(std::optional<common::child::Child>& daemon, const std::vector<std::string>& argv, const fs::path& log) {
  try {
    daemon.emplace(testsupport::start_logged(argv, log));
  } catch (const std::runtime_error&) {
    // Left empty: the caller says which daemon did not start.
  }
}

void stop(std::optional<common::child::Child>& child) {
  if (!child) return;
  child->signal(SIGTERM);
  child->wait();
}

// Polls `check` every 100 ms until it holds or 15 s have passed: the daemons
// run on their own time, there is no clock of theirs to drive.
template <class F>
bool eventually(F&& check) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The exit status the parent reads as a skip: missing privileges or tools, not a fault of the
// beacon.
constexpr int kSkip = 77;

// Runs in a child process: new mount and network namespaces, a veth pair, a
// private system bus and avahi-daemon; then the beacon and avahi-browse.
// Writes what went wrong to `report` and returns the exit status.
int scenario(const fs::path& dir, int report) {
  auto say = [&](const std::string& text) { (void)common::io::write_all(report, text + "\n"); };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    say(fmt::format("cannot make namespaces: {}", std::strerror(errno)));
    return kSkip;
  }
  // Making every mount private first keeps the tmpfs over /run inside this namespace, so the
  // daemons' runtime files stay out of the host's /run.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
    say(fmt::format("cannot mount a private /run: {}", std::strerror(errno)));
    return kSkip;
  }
  ::mkdir("/run/avahi-daemon", 0755);
  for (const auto& cmd :
       std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                             {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                                             {"ip", "link", "set", "v0", "multicast", "on", "up"},
                                             {"ip", "link", "set", "v1", "multicast", "on", "up"},
                                             {"ip", "addr", "add", "10.77.0.1/24", "dev", "v0"}}) {
    auto r = testsupport::run(cmd);
    if (r.status != 0) {
      say(fmt::format("{} failed: {}", fmt::join(cmd, " "), r.err));
      return kSkip;
    }
  }
  fs::path bus = dir / "bus";
  write_file(dir / "bus.conf",
             fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)",
                         bus.string()));
  write_file(dir / "avahi.conf",
             "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=v0\nenable-dbus=yes\n"
             "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);

  std::optional<common::child::Child> dbus, avahi;
  // dbus-daemon starts first because avahi-daemon is configured to use the bus; the setenv above
  // makes the private bus the system bus for the beacon's DNS-SD layer here.
  start(dbus, {"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, dir / "dbus.log");
  int status = 1;
  auto browse = [](bool resolve) {
    std::vector<std::string> argv = {"avahi-browse", "-p", "-t", "_ambrel._tcp"};
    if (resolve) argv.insert(argv.begin() + 1, "-r");
    auto r = testsupport::run(argv);
    return r.out + r.err;
  };
  // The steps run in an immediately called lambda so every early return still reaches the stops
  // below, which end avahi-daemon before the bus it uses.
  [&] {
    if (!dbus || !eventually([&] { return fs::exists(bus); })) {
      say("dbus-daemon did not start");
      status = kSkip;
      return;
    }
    start(avahi,
          {"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title", "-f",
           (dir / "avahi.conf").string()},
          dir / "avahi.log");
    std::optional<Beacon> beacon;
    // Beacon::start is retried until it succeeds because avahi-daemon may not be on the bus yet;
    // if it never does, status stays 1, a failure rather than a skip.
    if (!avahi || !eventually([&] {
          try {
            beacon.emplace(Beacon::start("Office.Mac", 19200));
            return true;
          } catch (const BeaconError&) {
            return false;
          }
        })) {
      say("the beacon did not start: " + testsupport::read_file(dir / "avahi.log"));
      return;
    }
    if (beacon->full_name() != "Office-Mac._ambrel._tcp.local.") say("full name " + beacon->full_name());

    // Resolved: instance, type, domain, host, address, port, TXT.
    std::string seen;
    bool found = eventually([&] {
      seen = browse(true);
      for (std::size_t at = 0, nl; (nl = seen.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = seen.substr(at, nl - at);
        // In avahi-browse's parsable output, a resolved entry begins with "=" and its fields are
        // separated by semicolons; the host name between domain and address is not checked.
        if (line.starts_with("=;v0;IPv4;Office-Mac;_ambrel._tcp;local;") &&
            line.ends_with(";10.77.0.1;19200;\"pair=\""))
          return true;
      }
      return false;
    });
    if (!found) {
      say("avahi-browse did not find the service: " + seen + testsupport::read_file(dir / "avahi.log"));
      return;
    }
    beacon.reset();  // withdrawn
    // Without -r the browse lists entries without resolving them; the loop waits until Office-Mac
    // no longer appears at all.
    if (!eventually([&] { return browse(false).find("Office-Mac") == std::string::npos; })) {
      say("the service stayed after the beacon was dropped");
      return;
    }
    status = 0;
  }();
  stop(avahi);
  stop(dbus);
  return status;
}

// GCC sets __SANITIZE_THREAD__ under -fsanitize=thread, clang reports the feature.
#if defined(__SANITIZE_THREAD__)
#define VIREZOV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VIREZOV_UNDER_TSAN 1
#endif
#endif

TEST(Beacon, AvahiBrowseFindsTheServiceWithItsTxtRecord) {
#ifdef VIREZOV_UNDER_TSAN
  GTEST_SKIP() << "under ThreadSanitizer: the D-Bus library beneath the DNS-SD layer is not instrumented, and its "
                  "two internal locks, taken in one order by a registration and in the other by a release, are "
                  "reported as a lock-order inversion; the scenario also runs in a child forked from the threaded "
                  "test process, where ThreadSanitizer cannot start threads";
#endif
  // Each tool is looked up with the shell's command -v; a missing one skips the test instead of
  // failing it.
  for (const char* tool : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"})
    if (testsupport::run({"sh", "-c", fmt::format("command -v {}", tool)}).status != 0)
      GTEST_SKIP() << tool << " is not installed";
  TempDir tmp;
  common::io::Pipe p = common::io::pipe();
  // The namespaces and mounts are made in a forked child, so the test process itself is never
  // changed by them.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child without running the exit handlers and test teardown it inherited from the
  // parent.
  if (pid == 0) {
    p.read.reset();
    ::_exit(scenario(tmp.path(), p.write.get()));
  }
  // With the child holding the only write end, read_to_end reaches end of file once the child
  // exits.
  p.write.reset();
  std::string report;
  common::io::read_to_end(p.read.get(), report);
  p.read.reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << report;
  // Exit status 77 skips the test; any other status must be 0, and a clean run must also leave the
  // report empty.
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private avahi-daemon on this machine: " << report;
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  EXPECT_EQ(report, "");
}

}  // namespace beacon_discover_test
}  // namespace duvovo_zazi::discover
