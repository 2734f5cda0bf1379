// `virezov serve` run as a process over a temporary home and state folder.

#include <condition_variable>
#include <csignal>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "common/files.hpp"
#include "dedivu_duze/chores/jobs.hpp"
#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/trust.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/gateway.hpp"
#include "support/daemon.hpp"
#include "support/node_client.hpp"
#include "support/testsupport.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Installation;

bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

duvovo_zazi::Bytes32 seed(std::uint8_t fill) {
  duvovo_zazi::Bytes32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill * 31 + i);
  return s;
}

void trust(const Installation& at, const duvovo_zazi::Bytes32& node_seed) {
  duvovo_zazi::trust::Trust list;
  list.add(duvovo_zazi::pair::Device{"laptop", duvovo_zazi::identity::Identity::from_secret(node_seed).public_key(),
                                     duvovo_zazi::pair::Role::Node},
           std::chrono::system_clock::now());
  list.save(at.state / "trusted.json");
}

std::string listening(const Installation& at) {
  return "мозг test-mac слушает на " + std::to_string(at.port) + "; доверенных устройств: 1\n";
}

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

// A service of a shell script, given the file `pids` as $0.
void shell_service(const Installation& at, const std::string& id, const std::string& script, const fs::path& pids) {
  testsupport::write_file(at.state / "manifests" / (id + ".json"),
                          json{{"id", id},
                               {"name", id},
                               {"kind", "service"},
                               {"start", {{"cmd", "/bin/sh"}, {"args", {"-c", script, pids}}}}}
                              .dump());
}

// The pids written to `file` once it holds at least `n` lines (waited for up to 60 s).
std::vector<long> pids_in(const fs::path& file, std::size_t n) {
  std::vector<long> pids;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    pids.clear();
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    std::istringstream in(testsupport::read_file(file));
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line != "term") pids.push_back(std::stol(line));
    if (pids.size() >= n) break;
  }
  return pids;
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

TEST(Serve, WithoutATrustedDeviceItWaitsAndOpensNoPort) {
  Installation at;
  auto d = at.run({"serve"});
  ASSERT_TRUE(d->wait_for("нет ни одного доверенного устройства — жду `virezov pair`\n")) << d->out();
  EXPECT_FALSE(port_open(at.port));
}

TEST(Serve, WithOneTrustedDeviceItListensOnTheLinkPort) {
  Installation at;
  trust(at, seed(2));
  // One answer the runtime gave by itself: 1000 input and 200 output tokens of
  // the small model, $0.002, booked and printed by the daemon's first count.
  testsupport::write_file(
      at.home / ".openvrisk-ambrel" / "agents" / "main" / "sessions" / "s.jsonl",
      json{{"type", "message"},
           {"message",
            {{"role", "assistant"}, {"model", "claude-haiku"}, {"usage", {{"input", 1000}, {"output", 200}}}}}}
              .dump() +
          "\n");
  auto d = at.run({"serve"});
  ASSERT_TRUE(d->wait_for(listening(at))) << d->out();
  EXPECT_TRUE(d->out().starts_with("умения агента обновлены: ")) << d->out();
  EXPECT_TRUE(port_open(at.port));
  // The queue is opened right after the listener.
  for (int i = 0; i < 200 && !fs::is_directory(at.data / "work"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::is_directory(at.data / "work"));
  EXPECT_TRUE(fs::is_directory(at.data / "inbox"));
  EXPECT_TRUE(d->wait_for("учтён расход раннтайма: 0.0020 $\n")) << d->out();
}

// The guest bot runs beside the link and polls Telegram with its own token.
TEST(Serve, TheGuestBotStartsAndPolls) {
  Installation at;
  trust(at, seed(4));
  fakes::BotApi telegram;
  const std::string token = "987654321:AAHguestTokenguestTokenguest";
  testsupport::write_file(at.state / "secrets.env", "GUEST_BOT_TOKEN=" + token + "\n");
  auto d = at.run({"serve"}, {{"VIREZOV_TELEGRAM_API", telegram.endpoint()}});
  ASSERT_TRUE(d->wait_for(listening(at))) << d->out();
  ASSERT_TRUE(telegram.wait_for("getUpdates", 1)) << d->out();
  EXPECT_EQ(telegram.calls("getUpdates")[0].token, token);
  EXPECT_TRUE(d->wait_for("гостевой бот: запускаю\n")) << d->out();
}

// Failures are reported with what they are about and without the libraries'
// internals: a taken link port by the system's message alone, a trusted list
// that does not read by its file, a missing program by its name.
TEST(Serve, ErrorReportsNameTheirSubject) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<testsupport::Env(const Installation&)> arrange;
    std::function<std::string(const Installation&)> report;  // the end of standard error
  };
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> taken;
  const std::string broken = "{1: 2}";
  std::string reader;
  try {
    duvovo_zazi::trust::Trust::parse(broken);
  } catch (const std::exception& e) {
    reader = e.what();
  }
  ASSERT_FALSE(reader.empty());
  testsupport::TempDir empty_bin;
  const Case cases[] = {
      {"taken link port",
       {"serve"},
       [&](const Installation& at) {
         trust(at, seed(2));
         taken.emplace(io, asio::ip::tcp::endpoint{asio::ip::address_v4::any(), at.port});
         return testsupport::Env{};
       },
       [](const Installation& at) {
         return "Error: порт " + std::to_string(at.port) + " не открылся\n\nCaused by:\n    Address already in use\n";
       }},
      {"broken trusted list",
       {"serve"},
       [&](const Installation& at) {
         testsupport::write_file(at.state / "trusted.json", broken);
         return testsupport::Env{};
       },
       [&](const Installation& at) { return "Error: " + (at.state / "trusted.json").string() + ": " + reader + "\n"; }},
      {"no launchctl",
       {"install"},
       [&](const Installation&) {
         return testsupport::Env{{"PATH", empty_bin.path().string()}};
       },
       [](const Installation&) { return std::string("Error: не запустить launchctl: No such file or directory\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation at;
    auto env = c.arrange(at);
    auto d = at.run(c.args, env);
    auto exit = d->wait_exit(60s);
    ASSERT_TRUE(exit) << d->report();
    EXPECT_EQ(exit->code, 1);
    EXPECT_TRUE(d->err().ends_with(c.report(at))) << d->err();
    EXPECT_EQ(d->err().find(".hpp"), std::string::npos) << d->err();
    taken.reset();
  }
}

// A device revoked after the daemon read the trusted list but before it
// listens (here: while a component's probe holds the start-up) is cut once the
// list is re-read, like one revoked later.
TEST(Serve, ADeviceRevokedWhileTheDaemonStartsIsCutAfterTheReRead) {
  Installation at;
  trust(at, seed(2));
  testsupport::write_file(at.state / "link.key", duvovo_zazi::pair::hex32::write(seed(1)));
  fs::permissions(at.state / "link.key", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path go = at.home / "go";
  testsupport::write_file(
      at.state / "manifests" / "slow.json",
      json{
          {"id", "slow"},
          {"name", "Slow"},
          {"kind", "tool"},
          {"probe", {{"command", {{"cmd", "bash"}, {"args", {"-c", "until [ -e \"$0\" ]; do sleep 0.05; done", go}}}}}}}
          .dump());

  auto d = at.run({"serve"});
  ASSERT_TRUE(d->wait_for("умения агента обновлены: ")) << d->report();
  std::this_thread::sleep_for(20ms);  // a later modification time than the one read
  duvovo_zazi::trust::Trust{}.save(at.state / "trusted.json");
  testsupport::write_file(go, "");
  ASSERT_TRUE(d->wait_for(listening(at))) << d->report();
  EXPECT_TRUE(d->wait_for("список доверенных перечитан: устройств 0\n", 0, 15s)) << d->report();
  testsupport::NodeClient node(
      at.port, duvovo_zazi::pair::hex32::write(seed(2)),
      duvovo_zazi::pair::hex32::write(duvovo_zazi::identity::Identity::from_secret(seed(1)).public_key()));
  EXPECT_TRUE(node.connect().contains("closed"));
}

// A program the daemon starts while a node is connected holds nothing of the
// daemon's: no listener, no node connection, no file, only its standard
// streams. So when the daemon is killed and the program lives on, the next
// daemon binds the link port at once.
TEST(Serve, ChildrenHoldOnlyTheirStandardStreamsAndANewDaemonBindsAfterAKill) {
  Installation at;
  trust(at, seed(2));
  const auto brain = duvovo_zazi::identity::Identity::from_secret(seed(1));
  testsupport::write_file(at.state / "link.key", duvovo_zazi::pair::hex32::write(seed(1)));
  fs::permissions(at.state / "link.key", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path listing = at.home / "fds";
  // Started only when asked (it belongs to another role): lists its own
  // descriptors as `ls -l` shows them, then lives on as `sleep`.
  testsupport::write_file(
      at.state / "manifests" / "held.json",
      json{{"id", "held"},
           {"name", "Held"},
           {"kind", "service"},
           {"modes", {"node"}},
           {"start",
            {{"cmd", "bash"},
             {"args",
              {"-c",
               "ls -l /proc/$$/fd > \"$0.part\"; echo \"pid $$\" >> \"$0.part\"; mv \"$0.part\" \"$0\"; "
               "exec sleep 120",
               listing.string()}}}}}
          .dump());

  auto d = at.run({"serve"});
  ASSERT_TRUE(d->wait_for(listening(at))) << d->report();
  testsupport::NodeClient node(at.port, duvovo_zazi::pair::hex32::write(seed(2)),
                               duvovo_zazi::pair::hex32::write(brain.public_key()));
  ASSERT_TRUE(node.connect().contains("welcome"));
  node.send({{"frame", "command"}, {"id", "held"}, {"action", "start"}});
  EXPECT_EQ(node.recv()["error"], nullptr);
  for (int i = 0; i < 400 && !fs::exists(listing); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(listing)) << d->report();

  // The listing is taken by `ls` while the shell runs nothing else.
  std::istringstream lines(testsupport::read_file(listing));
  pid_t held = 0;
  std::vector<std::string> fds;
  std::string everything;
  for (std::string line; std::getline(lines, line);) {
    everything += line + "\n";
    if (line.starts_with("pid ")) held = std::stoi(line.substr(4));
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto name = line.rfind(' ', arrow - 1);
    fds.push_back(line.substr(name + 1, arrow - name - 1));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << everything;
  ASSERT_GT(held, 0) << everything;

  d->kill();
  auto again = at.run({"serve"});
  EXPECT_TRUE(again->wait_for(listening(at))) << again->report();
  EXPECT_EQ(::kill(held, 0), 0) << "the child outlived the first daemon";
  ::kill(held, SIGKILL);
}

// A trusted node reaches the running daemon: an item it delivers is written
// into the queue folder, and every snapshot the daemon publishes is answered
// with its content.
TEST(Serve, ATrustedNodeDeliversIntoTheQueueAndReadsTheSnapshots) {
  Installation at;
  trust(at, seed(2));
  const auto brain = duvovo_zazi::identity::Identity::from_secret(seed(1));
  testsupport::write_file(at.state / "link.key", duvovo_zazi::pair::hex32::write(seed(1)));
  fs::permissions(at.state / "link.key", fs::perms::owner_read | fs::perms::owner_write);
  // Two tools: one whose probe finds its file, one whose probe does not.
  testsupport::write_file(at.home / "bin" / "есть", "");
  testsupport::write_file(at.state / "manifests" / "a.json",
                          json{{"id", "есть"},
                               {"name", "Есть"},
                               {"kind", "tool"},
                               {"probe", {{"path", (at.home / "bin" / "есть").string()}}}}
                              .dump());
  testsupport::write_file(
      at.state / "manifests" / "b.json",
      json{{"id", "нет"}, {"name", "Нет"}, {"kind", "tool"}, {"probe", {{"path", (at.home / "bin" / "нет").string()}}}}
          .dump());
  testsupport::write_file(at.state / "дашборды" / "погода.html", "<p>ясно</p>");
  testsupport::write_file(at.state / "витрина.json", R"({"pages": ["погода"], "at": 1700000000})");

  auto d = at.run({"serve"});
  ASSERT_TRUE(d->wait_for(listening(at))) << d->out();
  testsupport::NodeClient node(at.port, duvovo_zazi::pair::hex32::write(seed(2)),
                               duvovo_zazi::pair::hex32::write(brain.public_key()));
  json welcome = node.connect();
  ASSERT_TRUE(welcome.contains("welcome")) << welcome.dump();
  EXPECT_EQ(welcome["welcome"]["name"], "test-mac");

  // No runtime answers here, so the message stays queued and is retried.
  json item = {{"id", "w-1"},
               {"seq", 0},
               {"kind", "agent.message"},
               {"class", "durable"},
               {"payload", {{"text", "привет"}}},
               {"queued_at", 0},
               {"attempts", 0}};
  node.send({{"frame", "deliver"}, {"item", item}});
  EXPECT_EQ(node.recv(), json({{"frame", "ack"}, {"id", "w-1"}}));
  std::vector<json> files;
  for (const auto& e : fs::directory_iterator(at.data / "work"))
    if (e.path().extension() == ".json") files.push_back(json::parse(testsupport::read_file(e.path())));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["id"], "w-1");
  EXPECT_EQ(files[0]["kind"], "agent.message");
  EXPECT_EQ(files[0]["payload"], item["payload"]);

  auto present = [](const json& v) { return !v.is_null(); };
  json components = node.state("components", present);
  ASSERT_TRUE(components.is_array() && components.size() == 2) << components.dump();
  EXPECT_EQ(components[0]["id"], "есть");
  EXPECT_EQ(components[0]["kind"], "tool");
  EXPECT_EQ(components[0]["status"]["state"], "ready") << components.dump();
  EXPECT_EQ(components[1]["id"], "нет");
  EXPECT_EQ(components[1]["status"]["state"], "not-installed") << components.dump();

  EXPECT_EQ(node.state("logs", present), json({{"есть", json::array()}, {"нет", json::array()}}));

  json spend = node.state("spend", present);
  EXPECT_EQ(spend["ours"], 0);
  EXPECT_EQ(spend["by_source"], json::array());
  EXPECT_EQ(spend["by_provider"], json::array());
  EXPECT_EQ(spend["spending"]["spent"], 0) << spend.dump();

  json machine = node.state("машина", present);
  EXPECT_EQ(machine["ram_total_mb"], testsupport::ram_total_mb()) << machine.dump();
  EXPECT_GT(machine["ram_used_mb"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(machine["top"].is_array() && !machine["top"].empty()) << machine.dump();

  json pages = node.state("дашборды", [](const json& v) { return v.is_array() && !v.empty(); });
  ASSERT_EQ(pages.size(), 1u) << pages.dump();
  EXPECT_EQ(pages[0]["name"], "погода");
  EXPECT_EQ(pages[0]["bytes"], std::string("<p>ясно</p>").size());

  EXPECT_EQ(node.state("витрина", present), json({{"pages", {"погода"}}, {"at", 1700000000}}));
  // No agent runtime is installed here: it has no scheduled jobs.
  EXPECT_EQ(node.state("расписания", present), json::array());

  json jobs = node.state("jobs", present);
  ASSERT_TRUE(jobs.is_array() && jobs.size() == 4) << jobs.dump();
  for (const auto& job : jobs) EXPECT_EQ(job["enabled"], false) << job.dump();

  EXPECT_EQ(testsupport::sanitizer_report(d->err()), "");
  EXPECT_FALSE(d->wait_exit(0ms)) << "the daemon ended: " << d->err();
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

// A node's "command" frames act on a real component through the daemon's one
// action path: every request is taken at once, and the outcome is the
// daemon's printed line.
TEST(Serve, ANodesComponentCommandsStartStopAndRestartAService) {
  Installation at;
  trust(at, seed(2));
  const auto brain = duvovo_zazi::identity::Identity::from_secret(seed(1));
  testsupport::write_file(at.state / "link.key", duvovo_zazi::pair::hex32::write(seed(1)));
  fs::permissions(at.state / "link.key", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path pids = at.home / "svc.pids";
  shell_service(at, "svc", "echo $$ >> \"$0\"; exec sleep 600", pids);
  testsupport::write_file(at.state / "manifests" / "tool.json",
                          json{{"id", "t"}, {"name", "T"}, {"kind", "tool"}}.dump());

  auto d = at.run({"serve"});
  ASSERT_TRUE(d->wait_for(listening(at))) << d->report();
  auto started = pids_in(pids, 1);
  ASSERT_EQ(started.size(), 1u) << d->report();
  testsupport::NodeClient node(at.port, duvovo_zazi::pair::hex32::write(seed(2)),
                               duvovo_zazi::pair::hex32::write(brain.public_key()));
  ASSERT_TRUE(node.connect().contains("welcome"));

  auto command = [&](const std::string& id, const std::string& action) {
    node.send({{"frame", "command"}, {"id", id}, {"action", action}});
    return node.recv();
  };
  auto taken = [](const std::string& id, const std::string& action) {
    return json{{"frame", "command-taken"}, {"id", id}, {"action", action}, {"error", nullptr}};
  };
  std::size_t from = 0;

  EXPECT_EQ(command("svc", "stop"), taken("svc", "stop"));
  auto at_line = d->wait_for("stop svc: готово\n", from);
  ASSERT_TRUE(at_line) << d->report();
  from = *at_line;
  EXPECT_FALSE(testsupport::running(started[0]));

  EXPECT_EQ(command("svc", "start"), taken("svc", "start"));
  ASSERT_TRUE((at_line = d->wait_for("start svc: готово\n", from))) << d->report();
  from = *at_line;
  auto after_start = pids_in(pids, 2);
  ASSERT_EQ(after_start.size(), 2u) << d->report();
  EXPECT_TRUE(testsupport::running(after_start[1]));

  EXPECT_EQ(command("svc", "restart"), taken("svc", "restart"));
  ASSERT_TRUE((at_line = d->wait_for("restart svc: готово\n", from))) << d->report();
  from = *at_line;
  auto after_restart = pids_in(pids, 3);
  ASSERT_EQ(after_restart.size(), 3u) << d->report();
  EXPECT_FALSE(testsupport::running(after_restart[1]));
  EXPECT_TRUE(testsupport::running(after_restart[2]));

  EXPECT_EQ(command("t", "start"), taken("t", "start"));
  EXPECT_TRUE(d->wait_for("start t: не вышло — компонент t — не сервис, его нельзя запускать\n", from)) << d->report();
  EXPECT_EQ(
      command("svc", "kill"),
      json({{"frame", "command-taken"}, {"id", "svc"}, {"action", "kill"}, {"error", "неизвестное действие: kill"}}));

  ::kill(d->pid(), SIGTERM);
  ASSERT_TRUE(d->wait_exit(60s));
  EXPECT_FALSE(testsupport::running(after_restart[2]));
  EXPECT_EQ(testsupport::sanitizer_report(d->err()), "");
}

// The app's "run" of a disabled job: the daemon runs it, asking the agent
// runtime's gateway (a fake that holds its answer until the test lets it go),
// and the "jobs" snapshot shows the outcome; a second "run" meanwhile starts
// nothing.
TEST(Serve, ANodesRunStartsADisabledJobOnceAtATime) {
  Installation at;
  trust(at, seed(2));
  const auto brain = duvovo_zazi::identity::Identity::from_secret(seed(1));
  testsupport::write_file(at.state / "link.key", duvovo_zazi::pair::hex32::write(seed(1)));
  fs::permissions(at.state / "link.key", fs::perms::owner_read | fs::perms::owner_write);
  auto settings = json::parse(testsupport::read_file(at.state / "ambrel.json"));
  settings["local_model"] = "qwen";
  testsupport::write_file(at.state / "ambrel.json", settings.dump());
  dedivu_duze::jobs::Jobs list;
  list.jobs.push_back({"brief",
                       "Сводка",
                       "Собери сводку.",
                       dedivu_duze::jobs::EveryHours{6},
                       {},
                       std::nullopt,
                       false,
                       std::nullopt,
                       false,
                       dedivu_duze::jobs::Never{}});
  list.save(at.state / "jobs.json");

  ambrel_brain::testing::RuntimeProfile profile;
  profile.write_auth(ambrel_brain::testing::RuntimeProfile::operator_auth("dev-token", json{"operator.admin"}));
  fs::create_directories(at.home / ".openvrisk-ambrel");
  fs::copy(profile.identity, at.home / ".openvrisk-ambrel" / "identity", fs::copy_options::recursive);
  auto id = ambrel_brain::gateway::Identity::load(profile.identity);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> asked;
  bool answer = false;
  fakes::Gateway gateway({"dev-1", profile.raw_public, id.token, true, id.scopes},
                         [&](fakes::Gateway::Peer& p, const json& req) {
                           std::string run = req["id"];
                           std::unique_lock l(m);
                           asked.push_back(req["params"]["message"]);
                           cv.notify_all();
                           cv.wait(l, [&] { return answer; });
                           p.send(fakes::Gateway::accepted(run));
                           p.send(fakes::Gateway::final_answer(run, fakes::Gateway::payload("Итог дня")));
                         });
  // The fake joins its handlers when it goes: a test that stops early lets
  // the held answer go, so it fails instead of hanging.
  struct Release {
    std::function<void()> go;
    ~Release() { go(); }
  } release{[&] {
    {
      std::lock_guard l(m);
      answer = true;
    }
    cv.notify_all();
  }};

  auto d = at.run({"serve"}, {{"VIREZOV_GATEWAY_PORT", std::to_string(gateway.port())}});
  ASSERT_TRUE(d->wait_for(listening(at))) << d->report();
  testsupport::NodeClient node(at.port, duvovo_zazi::pair::hex32::write(seed(2)),
                               duvovo_zazi::pair::hex32::write(brain.public_key()));
  ASSERT_TRUE(node.connect().contains("welcome"));
  auto run = [&] {
    node.send({{"frame", "command"}, {"id", "job:brief"}, {"action", "run"}});
    return node.recv();
  };
  const json taken{{"frame", "command-taken"}, {"id", "job:brief"}, {"action", "run"}, {"error", nullptr}};

  EXPECT_EQ(run(), taken);
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return !asked.empty(); })) << d->report();
  }
  EXPECT_EQ(asked[0], "Собери сводку.");
  EXPECT_EQ(run(), taken);
  EXPECT_TRUE(d->wait_for("задача brief: ещё идёт прошлый запуск — новый не начат\n")) << d->report();
  release.go();
  ASSERT_TRUE(d->wait_for("задача brief: готово за ")) << d->report();
  auto jobs = node.state("jobs", [](const json& v) { return v.is_array() && v[0]["last"]["state"] == "ok"; });
  EXPECT_EQ(jobs[0]["last"]["said"], "Итог дня") << jobs.dump();
  EXPECT_EQ(jobs[0]["enabled"], false);
  EXPECT_EQ(d->out().find("задача brief: начала"), d->out().rfind("задача brief: начала")) << d->report();
  {
    std::lock_guard l(m);
    EXPECT_EQ(asked.size(), 1u);
  }
  EXPECT_EQ(
      std::get<dedivu_duze::jobs::Ok>(dedivu_duze::jobs::Jobs::load(at.state / "jobs.json").get("brief")->last).said,
      "Итог дня");

  ::kill(d->pid(), SIGTERM);
  ASSERT_TRUE(d->wait_exit(60s));
  EXPECT_EQ(testsupport::sanitizer_report(d->err()), "");
}

}  // namespace
