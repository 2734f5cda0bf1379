// A PC pairs with the Mac and then uses the running daemon as the companion
// app would: messages for the agent, snapshots, an upload that survives a lost
// connection, a control action, revocation, and a daemon killed and started
// again with work still queued. The built `virezov` runs as a process over a
// temporary home; the agent runtime's gateway is a fake on 127.0.0.1.
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "common/sha256.hpp"
#include "fakes/gateway.hpp"
#include "support/daemon.hpp"
#include "support/node_client.hpp"
#include "support/testsupport.hpp"

namespace e2e_scenario_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Gateway;
using nlohmann::json;
using testsupport::eventually;
using testsupport::Installation;
using testsupport::NodeClient;
using testsupport::Running;

const std::string kNodeSeed = "5eed000000000000000000000000000000000000000000000000000000000001";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The text after `prefix` on the first line that starts with it.
std::string after(const std::string& text, const std::string& prefix) {
  for (const auto& l : lines(text))
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  return {};
}

// The item files of the queue folder, parsed.
std::vector<json> queued(const fs::path& dir) {
  std::vector<json> items;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") items.push_back(json::parse(testsupport::read_file(e.path())));
  return items;
}

// The names of the queue folder's item files, none of them read.
std::vector<fs::path> item_files(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") names.push_back(e.path().filename());
  return names;
}

json deliver(const std::string& id, const std::string& text) {
  return {{"frame", "deliver"},
          {"item",
           {{"id", id},
            {"seq", 0},
            {"kind", "agent.message"},
            {"class", "durable"},
            {"payload", {{"text", text}}},
            {"queued_at", 0},
            {"attempts", 0}}}};
}
json ack(const std::string& id) { return {{"frame", "ack"}, {"id", id}}; }
json answer(const std::string& kind, const std::string& id, const std::string& text) {
  return {{"frame", kind}, {"id", id}, {"text", text}};
}

// The runtime's answers. "Скажи привет" is answered at once in two pieces,
// with the tokens it cost; "Запомни" is held until the test opens the gate,
// so a daemon killed meanwhile still has the item queued.
class Runtime {
 public:
  static constexpr const char* kHeld = "Запомни: купить хлеб";

  explicit Runtime(const ambrel_brain::testing::RuntimeProfile& profile)
      : id_(ambrel_brain::gateway::Identity::load(profile.identity)),
        gateway_(Gateway::Expect{"dev-1", profile.raw_public, id_.token, true, id_.scopes},
                 [this](Gateway::Peer& p, const json& req) { answer(p, req); }) {}
  ~Runtime() { open(); }  // before the gateway waits for its connections

  std::uint16_t port() const { return gateway_.port(); }
  const Gateway& gateway() const { return gateway_; }

  // True once `n` runs of the held message have reached the runtime.
  bool held_runs(int n, std::chrono::seconds limit = 30s) {
    std::unique_lock l(m_);
    return changed_.wait_for(l, limit, [&] { return held_ >= n; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void answer(Gateway::Peer& p, const json& req) {
    const std::string run = req["id"];
    const std::string text = req["params"]["message"];
    if (text == kHeld) {
      std::unique_lock l(m_);
      ++held_;
      changed_.notify_all();
      changed_.wait(l, [&] { return open_; });
      l.unlock();
      p.send(Gateway::accepted(run));
      p.send(Gateway::delta(run, "Запомнил"));
      p.send(Gateway::final_answer(run, Gateway::payload("Запомнил: купить хлеб")));
      return;
    }
    json payload = Gateway::payload("Привет");
    payload["result"]["meta"]["agentMeta"] = {{"usage", {{"input", 1000}, {"output", 200}}}};
    p.send(Gateway::accepted(run));
    p.send(Gateway::delta(run, "При"));
    p.send(Gateway::delta(run, "вет"));
    p.send(Gateway::final_answer(run, payload));
  }

  ambrel_brain::gateway::Identity id_;
  std::mutex m_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
  Gateway gateway_;  // last: its connection threads use the members above
};

// The daemon has printed no sanitizer report and is still running.
void expect_healthy(Running& daemon) {
  EXPECT_EQ(testsupport::sanitizer_report(daemon.err()), "");
  auto ended = daemon.wait_exit(0ms);
  EXPECT_FALSE(ended) << "the daemon ended (" << ended->describe() << "): " << daemon.err();
}

class Scenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Scenario, APairedPcUsesTheDaemonThroughItsLink) {
  Installation at;
  ambrel_brain::testing::RuntimeProfile profile;
  profile.write_auth(ambrel_brain::testing::RuntimeProfile::operator_auth("dev-token", json{"operator.admin"}));
  Runtime runtime(profile);
  const testsupport::Env env = {{"HOME", profile.home.path().string()},
                                {"VIREZOV_GATEWAY_PORT", std::to_string(runtime.port())}};
  // One tool whose probe finds its file.
  testsupport::write_file(at.home / "bin" / "ffmpeg", "");
  testsupport::write_file(at.state / "manifests" / "ffmpeg.json",
                          json{{"id", "ffmpeg"},
                               {"name", "FFmpeg"},
                               {"kind", "tool"},
                               {"probe", {{"path", (at.home / "bin" / "ffmpeg").string()}}}}
                              .dump());

  // --- Pairing: the PC reads the code from the command's output.
  testsupport::Env pair_env = at.env();
  for (const auto& [k, v] : env) pair_env[k] = v;
  auto paired = testsupport::run(
      {"/usr/bin/python3", std::string(VIREZOV_SOURCE_DIR) + "/libs/duvovo_zazi/testdata/pair_node.py", "command",
       testsupport::virezov(), json::array({{{"seed", kNodeSeed}}}).dump()},
      pair_env);
  ASSERT_EQ(paired.status, 0) << paired.err;
  auto steps = lines(paired.out);
  ASSERT_EQ(steps.size(), 2u) << paired.out;
  const json node_side = json::parse(steps[0]), command = json::parse(steps[1]);
  ASSERT_EQ(node_side.value("brain_tag_ok", false), true) << node_side.dump();
  ASSERT_EQ(command["status"], 0) << command.dump();
  const std::string brain_key = after(command["stdout"], "ключ этого мака для ПК: ");
  EXPECT_EQ(brain_key, node_side["brain"]["key"]);
  const std::string fingerprint = after(command["stdout"], "сопряжено: ПК в кухне (");
  ASSERT_TRUE(fingerprint.ends_with(")")) << command.dump();
  const std::string fp = fingerprint.substr(0, fingerprint.size() - 1);

  // --- The daemon starts with the paired PC trusted.
  std::unique_ptr<Running> daemon;
  struct ShowOnFailure {
    std::unique_ptr<Running>& daemon;
    ~ShowOnFailure() {
      if (::testing::Test::HasFailure() && daemon) std::cerr << "the daemon's output:\n" << daemon->report();
    }
  } show{daemon};
  daemon = at.run({"serve"}, env);
  const std::string listening = "мозг test-mac слушает на " + std::to_string(at.port) + "; доверенных устройств: 1\n";
  ASSERT_TRUE(daemon->wait_for(listening));

  NodeClient node(at.port, kNodeSeed, brain_key, "ПК в кухне");
  json welcome = node.connect();  // the client checks the key and signature itself
  ASSERT_EQ(welcome["welcome"], json({{"name", "test-mac"}, {"key", brain_key}, {"role", "brain"}})) << welcome.dump();

  // --- A message for the agent: acknowledged, then answered piece by piece.
  node.send(deliver("m-1", "Скажи привет"));
  EXPECT_EQ(node.recv(), ack("m-1"));
  EXPECT_EQ(node.recv(), answer("answer-part", "m-1", "При"));
  EXPECT_EQ(node.recv(), answer("answer-part", "m-1", "вет"));
  EXPECT_EQ(node.recv(), answer("answer", "m-1", "Привет"));
  json asked = json::parse(runtime.gateway().requests().back());
  EXPECT_EQ(asked["method"], "agent");
  EXPECT_EQ(asked["params"]["message"], "Скажи привет");
  EXPECT_TRUE(daemon->wait_for("ответ (m-1): Привет\n"));

  // --- Snapshots.
  auto present = [](const json& v) { return !v.is_null(); };
  json components = node.state("components", present);
  ASSERT_EQ(components.size(), 1u) << components.dump();
  EXPECT_EQ(components[0]["id"], "ffmpeg");
  EXPECT_EQ(components[0]["status"], json({{"state", "ready"}}));

  json machine = node.state("машина", present);
  EXPECT_EQ(machine["ram_total_mb"], testsupport::ram_total_mb()) << machine.dump();
  EXPECT_LE(machine["ram_used_mb"].get<std::uint64_t>(), testsupport::ram_total_mb());
  EXPECT_TRUE(machine["top"].is_array() && !machine["top"].empty()) << machine.dump();

  // The answer cost 1000 input and 200 output tokens of the main model: $0.002,
  // booked under "chat"; the publisher shows it within its 5 s period.
  json spend = node.state("spend", [](const json& v) { return v.is_object() && v.value("ours", 0.0) > 0; });
  EXPECT_NEAR(spend.value("ours", 0.0), 0.002, 1e-9) << spend.dump();
  ASSERT_EQ(spend["by_source"].size(), 1u) << spend.dump();
  EXPECT_EQ(spend["by_source"][0]["name"], "chat");
  EXPECT_EQ(spend["by_source"][0]["times"], 1);
  EXPECT_NEAR(spend["by_source"][0]["usd"].get<double>(), 0.002, 1e-9);
  EXPECT_NEAR(spend["spending"]["by_source"]["chat"].get<double>(), 0.002, 1e-9) << spend.dump();

  // --- A 50 MiB upload cut off after 20 MiB, resumed on a new connection.
  testsupport::TempDir src;
  const fs::path file = src / "встреча.m4a";
  {
    std::string bytes(50u << 20, '\0');
    std::mt19937_64 gen(19);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      std::uint64_t r = gen();
      std::memcpy(bytes.data() + i, &r, 8);
    }
    testsupport::write_file(file, bytes);
  }
  const std::string sha = common::Sha256::hex_of(testsupport::read_file(file));
  json upload = {{"op", "upload"}, {"path", file.string()}, {"name", "встреча.m4a"}};
  json first = upload;
  first["stop_at"] = 20 << 20;
  json r = node.call(first);
  EXPECT_EQ(r["resume"], json({{"reply", "need"}, {"from", 0}})) << r.dump();
  EXPECT_EQ(r["sent_to"], 20 << 20) << r.dump();
  node.call({{"op", "drop"}});
  ASSERT_TRUE(node.connect().contains("welcome"));
  r = node.call(upload);
  EXPECT_EQ(r["resume"], json({{"reply", "need"}, {"from", 20 << 20}})) << r.dump();
  const fs::path stored = at.data / "inbox" / "встреча.m4a";
  EXPECT_EQ(r["stored"], json({{"outcome", "stored"}, {"path", stored.string()}})) << r.dump();
  EXPECT_EQ(r["sha256"], sha);
  EXPECT_EQ(common::Sha256::hex_of(testsupport::read_file(stored)), sha);

  // --- Control actions: a job switched on; a component the daemon does not know.
  json jobs = node.state("jobs", present);
  ASSERT_FALSE(jobs.empty()) << jobs.dump();
  const std::string job = jobs[0]["id"];
  ASSERT_EQ(jobs[0]["enabled"], false);
  node.send({{"frame", "command"}, {"id", "job:" + job}, {"action", "on"}});
  EXPECT_EQ(node.recv(),
            json({{"frame", "command-taken"}, {"id", "job:" + job}, {"action", "on"}, {"error", nullptr}}));
  json on = node.state("jobs", [&](const json& v) { return v.is_array() && !v.empty() && v[0]["enabled"] == true; });
  EXPECT_EQ(on[0]["enabled"], true) << on.dump();
  EXPECT_EQ(json::parse(testsupport::read_file(at.state / "jobs.json"))["jobs"][0]["enabled"], true);
  node.send({{"frame", "command"}, {"id", "ollama"}, {"action", "start"}});
  EXPECT_EQ(node.recv(), json({{"frame", "command-taken"},
                               {"id", "ollama"},
                               {"action", "start"},
                               {"error", "нет такого компонента: ollama"}}));

  // --- Killed with an item acknowledged but not yet answered: the runtime holds it.
  node.send(deliver("m-2", Runtime::kHeld));
  EXPECT_EQ(node.recv(), ack("m-2"));
  ASSERT_TRUE(runtime.held_runs(1));
  expect_healthy(*daemon);
  EXPECT_EQ(daemon->kill().signal, SIGKILL);
  auto left = queued(at.data / "work");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "m-2");

  daemon = at.run({"serve"}, env);
  ASSERT_TRUE(daemon->wait_for(listening));
  ASSERT_TRUE(runtime.held_runs(2)) << "the restarted daemon did not run the queued item";
  // Answers go to the connection the item came over: the PC asks again (a
  // duplicate, acknowledged and not queued twice) and then gets the answer.
  ASSERT_TRUE(node.connect().contains("welcome"));
  node.send(deliver("m-2", Runtime::kHeld));
  EXPECT_EQ(node.recv(), ack("m-2"));
  EXPECT_EQ(queued(at.data / "work").size(), 1u);
  json kept = node.state("jobs", present);
  EXPECT_EQ(kept[0]["id"], job);
  EXPECT_EQ(kept[0]["enabled"], true) << "the switched job is still on after the restart";
  runtime.open();
  EXPECT_EQ(node.recv(), answer("answer-part", "m-2", "Запомнил"));
  EXPECT_EQ(node.recv(), answer("answer", "m-2", "Запомнил: купить хлеб"));
  // The answer goes out before its item is struck from the queue, so the item's
  // file may go between a listing and a read of it: only its name is waited for.
  EXPECT_TRUE(eventually([&] { return item_files(at.data / "work").empty(); })) << "done items leave the queue";

  // --- Revocation: the PC is cut at its next message once the daemon has re-read the list.
  auto revoked = testsupport::run({testsupport::virezov(), "revoke", fp}, pair_env);
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "отозвано: " + fp + "\n");
  ASSERT_TRUE(daemon->wait_for("список доверенных перечитан: устройств 0\n", 0, 20s));
  node.send({{"frame", "state"}, {"what", "jobs"}});
  EXPECT_TRUE(node.closed());
  EXPECT_TRUE(node.connect().contains("closed")) << "a revoked PC cannot come back";

  expect_healthy(*daemon);
}

}  // namespace e2e_scenario_test
