/*
 * Runs each probe against real local endpoints. HTTP goes to an httplib server on a loopback port,
 * TCP to Port listeners that accept, refuse or stall, and the command probe to /bin/sh scripts.
 * parse_health builds a Health entry through the manifest parser, so check is tested on entries
 * shaped the way manifests write them.
 */
#include "dedivu_duze/components/health.hpp"

#include <chrono>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "dedivu_duze/components/test_machine.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::health {
namespace components_health_test {

using namespace std::chrono_literals;
using dedivu_duze::testing::Port;
using testsupport::EnvGuard;
using testsupport::TempDir;

class Http {
 public:
  // Binds first, so the port is known before the server thread starts listening.
  Http() {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    server_.Get("/teapot", [](const httplib::Request&, httplib::Response& r) { r.status = 599; });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/nowhere"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Http() {
    // stop() before the accept loop runs is lost and join() would wait for ever.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

manifest::Health parse_health(const std::string& json) {
  auto m = manifest::parse(R"({"id": "s", "name": "S", "kind": "service", "start": {"cmd": "x"}, "health": )" + json +
                           "}");
  return *m.health;
}

TEST(Health, HttpProbes) {
  Http server;
  Port stalled(true);
  Port refused(false);
  // A proxy of the environment is never used for a local service.
  EnvGuard proxy("http_proxy", "http://127.0.0.1:" + std::to_string(refused.port()));
  struct Case {
    std::string url;
    std::optional<std::string> reason;
  };
  // With http_proxy pointing at the refused port, any use of the proxy would make the /ok case
  // fail.
  const Case cases[] = {
      {server.url("/ok"), std::nullopt},
      {server.url("/moved"), std::nullopt},  // 302 is below 400; not followed
      {server.url("/missing"), server.url("/missing") + " ответил 404 Not Found"},
      {server.url("/teapot"), server.url("/teapot") + " ответил 599"},
      {"http://" + stalled.addr() + "/", "http://" + stalled.addr() + "/ не ответил за 1 с"},
      {"http://" + refused.addr() + "/", "http://" + refused.addr() + "/ не принимает соединения"},
  };
  for (const auto& c : cases) EXPECT_EQ(health::http(c.url, 1s), c.reason) << c.url;
  // An unknown scheme fails outright. Only the prefix is compared, since the rest of the text
  // comes from the probe library.
  EXPECT_EQ(health::http("gopher2://127.0.0.1/", 1s).value_or("").rfind("gopher2://127.0.0.1/: ", 0), 0u);
}

TEST(Health, TcpProbesAndTheConnectBehindThem) {
  Port open(true);
  Port refused(false);
  EXPECT_EQ(tcp(open.addr(), 1s), std::nullopt);
  EXPECT_EQ(tcp(refused.addr(), 1s), "порт " + refused.addr() + " не отвечает: Connection refused");
  EXPECT_EQ(connect("[::1]:0", 300ms).outcome, Connect::Outcome::Failed);
  auto no_port = connect("127.0.0.1", 300ms);
  EXPECT_EQ(no_port.outcome, Connect::Outcome::Failed);
  EXPECT_FALSE(no_port.error.empty());
  // A name that needs resolving goes through the resolver within the limit.
  EXPECT_EQ(connect("localhost:" + std::to_string(open.port()), 2s).outcome, Connect::Outcome::Connected);
  // A listener whose queue is full lets new connections hang: given up at the limit.
  Port full(true, 0);
  int filled = 0;
  while (filled < 8 && connect(full.addr(), 200ms).outcome == Connect::Outcome::Connected) ++filled;
  EXPECT_LT(filled, 8);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp(full.addr(), 1s), "порт " + full.addr() + " не ответил за 1 с");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST(Health, CommandProbes) {
  TempDir dir;
  const process::Launch launch{dir / "state" / "bin", dir / "state", std::nullopt};
  const manifest::Variables vars{{"dir", dir.path().string()}};
  struct Case {
    manifest::Command cmd;
    std::optional<std::string> reason;
  };
  // The {dir} placeholder reaches sh as $0. The second case shows that only the last standard
  // error line is reported, trimmed of spaces and CR. The fourth ends with an empty line, so the
  // bare exit description is all that remains. The missing program is named with {dir} unexpanded,
  // because the text uses cmd as the manifest writes it.
  const Case cases[] = {
      {{.cmd = "/bin/sh", .args = {"-c", "test -d \"$0\"", "{dir}"}}, std::nullopt},
      {{.cmd = "/bin/sh", .args = {"-c", "echo first >&2; printf ' second \\r\\n' >&2; exit 1"}},
       "/bin/sh вернул exit status: 1: second"},
      {{.cmd = "/bin/sh", .args = {"-c", "echo chatter; exit 3"}}, "/bin/sh вернул exit status: 3"},
      {{.cmd = "/bin/sh", .args = {"-c", "echo gone >&2; echo >&2; exit 2"}}, "/bin/sh вернул exit status: 2"},
      {{.cmd = "/bin/sh", .args = {"-c", "kill -TERM $$"}}, "/bin/sh вернул signal: 15 (SIGTERM)"},
      {{.cmd = "{dir}/missing"}, "{dir}/missing не запустить: No such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.cmd, vars, launch, 1s), c.reason) << (c.cmd.args.empty() ? c.cmd.cmd : c.cmd.args.back());
}

TEST(Health, ACommandPastItsLimitIsKilled) {
  TempDir dir;
  const process::Launch launch{dir / "state" / "bin", dir / "state", std::nullopt};
  auto pid_file = dir / "pid";
  // The shell starts a background sleeper, writes its pid and waits. The sleeper is not the
  // probe's direct child, so it dies only if the whole process group is killed.
  manifest::Command slow{.cmd = "/bin/sh", .args = {"-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()}};
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run(slow, {}, launch, 1s), "/bin/sh не ответил за 1 с");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  pid_t sleeper = std::stoi(testsupport::read_file(pid_file));
  bool alive = true;
  // Polls for about 2 s, since the group does not die at once.
  for (int i = 0; i < 200 && alive; ++i) {
    alive = ::kill(sleeper, 0) == 0;
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive) << "the probe's whole group went";
}

// Each kind of entry goes through check with placeholders filled from vars. Closing the listener
// between two identical tcp entries turns success into a refusal.
TEST(Health, CheckFillsPlaceholdersAndDispatches) {
  TempDir dir;
  const process::Launch launch{dir / "state" / "bin", dir / "state", std::nullopt};
  Http server;
  Port open(true);
  std::string port = std::to_string(open.port());
  const manifest::Variables vars{{"base", server.url("")}, {"port", port}};
  EXPECT_EQ(check(parse_health(R"({"http": {"url": "{base}/ok"}})"), vars, launch, 1s), std::nullopt);
  EXPECT_EQ(check(parse_health(R"({"http": {"url": "{base}/no"}})"), vars, launch, 1s),
            server.url("/no") + " ответил 404 Not Found");
  EXPECT_EQ(check(parse_health(R"({"tcp": {"addr": "127.0.0.1:{port}"}})"), vars, launch, 1s), std::nullopt);
  open.close();
  EXPECT_EQ(check(parse_health(R"({"tcp": {"addr": "127.0.0.1:{port}"}})"), vars, launch, 1s),
            "порт 127.0.0.1:" + port + " не отвечает: Connection refused");
  EXPECT_EQ(check(parse_health(R"({"command": {"cmd": "/bin/false"}})"), vars, launch, 1s),
            "/bin/false вернул exit status: 1");
  EXPECT_EQ(check(parse_health(R"({"process": {}})"), vars, launch, 1s), std::nullopt);
}

// Each invalid byte becomes one U+FFFD, as the last case shows.
TEST(Health, LastLine) {
  const std::pair<std::string, std::string> lines[] = {
      {"", ""},
      {"one\n", "one"},
      {"a\nb", "b"},
      {"a\nb\n", "b"},
      {"a\n\n", ""},
      {"a\n  b  \r\n", "b"},
      {"x\n\xff\xfe\n", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : lines) EXPECT_EQ(last_line(in), out) << in;
}

}  // namespace components_health_test
}  // namespace dedivu_duze::health
