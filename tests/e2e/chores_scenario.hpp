// The chores scenario's fixture: the installation, the outside services
// faked on 127.0.0.1, the daemon and the node, shared by its steps. The first
// three steps (bring-up, the calendar keeper, a meeting) are in
// chores_test.cpp, which runs them all in order; the guests' pictures and the
// month's books in chores_guests.cpp.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/feed.hpp"
#include "fakes/gateway.hpp"
#include "fakes/google.hpp"
#include "fakes/llm.hpp"
#include "fakes/whisper.hpp"
#include "support/daemon.hpp"
#include "support/dovecot.hpp"
#include "support/node_client.hpp"
#include "support/testsupport.hpp"

namespace chores_scenario {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Gateway;
using nlohmann::json;
using testsupport::eventually;
using testsupport::Installation;
using testsupport::NodeClient;
using testsupport::Running;

inline const std::string kOwnerBot = "42:owner-token";
inline const std::string kGuestBot = "987654321:AAHguestTokenguestTokenguest";
inline const std::string kOwner = "5001";
inline const std::string kGuest = "1001";
inline const std::string kStranger = "9999";

// `format` of the UTC time `t` (the daemon runs with TZ=UTC).
std::string utc(std::int64_t t, const char* format);
std::string read(const fs::path& p);
// A "deliver" frame of one durable item, and the "ack" of one.
json deliver(const std::string& id, const std::string& kind, json payload);
json ack(const std::string& id);
// The names in a folder, sorted, hidden ones (the inbox's own ".part") left out.
std::vector<std::string> listing(const fs::path& dir);

// The agent runtime: every request is recorded; a calendar keeper's question
// is answered with one change to make, and the tokens it cost.
class Runtime {
 public:
  Runtime(const ambrel_brain::testing::RuntimeProfile& profile, json changes)
      : id_(ambrel_brain::gateway::Identity::load(profile.identity)),
        changes_(std::move(changes)),
        gateway_(Gateway::Expect{"dev-1", profile.raw_public, id_.token, true, id_.scopes},
                 [this](Gateway::Peer& p, const json& req) { answer(p, req); }) {}

  std::uint16_t port() const { return gateway_.port(); }
  std::vector<std::string> asked() const {
    std::lock_guard l(m_);
    return asked_;
  }

 private:
  void answer(Gateway::Peer& p, const json& req) {
    const std::string run = req["id"];
    const std::string text = req["params"]["message"];
    {
      std::lock_guard l(m_);
      asked_.push_back(text);
    }
    json payload = Gateway::payload("Вот изменения: " + changes_.dump() + " — всё.");
    payload["result"]["meta"]["agentMeta"] = {{"usage", {{"input", 10000}, {"output", 2000}}}};
    p.send(Gateway::accepted(run));
    p.send(Gateway::final_answer(run, payload));
  }

  ambrel_brain::gateway::Identity id_;
  json changes_;
  mutable std::mutex m_;
  std::vector<std::string> asked_;
  Gateway gateway_;  // last: its connection threads use the members above
};

class ChoresScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    if (HasFailure() && daemon) std::cerr << "the daemon's output:\n" << daemon->report();
  }

  // The steps, in order (a fatal failure in one ends the scenario).
  void bring_up();
  void run_the_calendar_keeper();
  void remember_a_meeting();
  void serve_the_guests_and_close_the_books();

  Installation at;
  std::int64_t start = 0;
  std::uint16_t imap_port = 0;
  std::unique_ptr<testsupport::Dovecot> mail_server;
  fakes::Feed feed;
  fakes::Google google;
  std::int64_t lunch = 0;  // the change the agent asks for: an event tomorrow, on the hour
  json changes;
  ambrel_brain::testing::RuntimeProfile profile;
  std::unique_ptr<Runtime> agent_runtime;
  fakes::BotApi telegram;
  std::unique_ptr<fakes::Whisper> whisper_cli;
  fakes::FalQueue fal;
  fakes::Llm llm;
  std::unique_ptr<Running> daemon;
  std::unique_ptr<NodeClient> paired_node;
};

}  // namespace chores_scenario
