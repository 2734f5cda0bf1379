// `virezov serve` run as a process over a temporary home and state folder.

#include <csignal>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/trust.hpp"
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
  testsupport::write_file(at.home / ".openvrisk-ambrel" / "agents" / "main" / "sessions" / "s.jsonl",
                          json{{"type", "message"},
                               {"message",
                                {{"role", "assistant"},
                                 {"model", "claude-haiku"},
                                 {"usage", {{"input", 1000}, {"output", 200}}}}}}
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

TEST(Serve, ATakenLinkPortEndsItWithStatus1) {
  Installation at;
  trust(at, seed(2));
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::any(), at.port});
  auto d = at.run({"serve"});
  auto exit = d->wait_exit(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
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
      json{{"id", "slow"},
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
  testsupport::NodeClient node(at.port, duvovo_zazi::pair::hex32::write(seed(2)),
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
             {"args", {"-c",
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
                          json{{"id", "есть"}, {"name", "Есть"}, {"kind", "tool"},
                               {"probe", {{"path", (at.home / "bin" / "есть").string()}}}}.dump());
  testsupport::write_file(at.state / "manifests" / "b.json",
                          json{{"id", "нет"}, {"name", "Нет"}, {"kind", "tool"},
                               {"probe", {{"path", (at.home / "bin" / "нет").string()}}}}.dump());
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
  json item = {{"id", "w-1"},      {"seq", 0},          {"kind", "agent.message"}, {"class", "durable"},
               {"payload", {{"text", "привет"}}}, {"queued_at", 0}, {"attempts", 0}};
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

}  // namespace
