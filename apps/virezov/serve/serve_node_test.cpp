// `virezov serve` run as a process with a trusted node connected: what the
// node delivers and reads, and the component commands and job runs it asks for.
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "dedivu_duze/chores/jobs.hpp"
#include "dedivu_duze/components/children.hpp"
#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/pair.hpp"
#include "fakes/gateway.hpp"
#include "serve/test_serve.hpp"
#include "support/daemon.hpp"
#include "support/node_client.hpp"
#include "support/testsupport.hpp"

namespace serve_node_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace serve_testing;
using nlohmann::json;
using testsupport::Installation;

// A program the daemon starts while a node is connected holds nothing of the
// daemon's: no listener, no node connection, no file, only its standard
// streams. When the daemon is killed the program lives on; the next daemon
// ends it and binds the link port.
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

  // The daemon notes a child just after starting it: killed before the note
  // is on disk, it would leave the next daemon nothing to end.
  ASSERT_TRUE(testsupport::eventually([&] {
    const fs::path noted = dedivu_duze::process::children_file(at.state.path());
    if (!fs::exists(noted)) return false;
    const json children = json::parse(testsupport::read_file(noted), nullptr, false);
    return children.is_object() && children.contains("held") && children["held"].value("pid", 0) == held;
  })) << d->report();
  d->kill();
  EXPECT_TRUE(testsupport::running(held)) << "the child outlived the first daemon";
  // The next daemon ends it, though it now runs as `sleep` rather than as the
  // command it was started with, and binds the port.
  auto again = at.run({"serve"});
  EXPECT_TRUE(again->wait_for(listening(at))) << again->report();
  EXPECT_TRUE(again->wait_for("held (pid " + std::to_string(held) + ") остался от прошлого запуска — остановлен\n"))
      << again->report();
  if (!testsupport::eventually([&] { return !testsupport::running(held); })) {
    ADD_FAILURE() << "the child outlived the next daemon's start";
    ::kill(held, SIGKILL);
  }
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

}  // namespace serve_node_test
