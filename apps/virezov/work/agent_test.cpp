/*
 * Tests the agent work handler and the building of the daemon's agent. AgentMessage sets up a
 * runtime profile with operator auth and a fake gateway that checks the device's identity and then
 * either refuses or streams two pieces and a final answer, carrying metadata taken from the
 * fixture. The handler runs with its output captured and every said piece recorded. BuildAgent
 * calls brain on a context rooted at the profile's home and checks which client it chose and which
 * local model the agent got.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/openvrisk_cli.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "duvovo_zazi/queue/queue.hpp"
#include "fakes/gateway.hpp"
#include "work/agent.hpp"

namespace virezov {
namespace work_agent_test {

using fakes::Gateway;
using nlohmann::json;
using SaidPiece = std::tuple<std::string, std::string, bool>;
using dedivu_duze::config::Config;
namespace spend = dedivu_duze::spend;

// "agent.message" items asked of an agent over the gateway client, against a
// fake gateway that streams "При", "вет" and answers "Привет".
class AgentMessage : public ::testing::Test {
 protected:
  ambrel_brain::testing::RuntimeProfile profile;
  std::filesystem::path ledger = spend::path(profile.home.path() / "state");
  common::ManualClock clock;
  std::unique_ptr<Gateway> fake;
  // Guards refuse and agent_meta, which the fake's handler reads while holding it.
  std::mutex m;
  json agent_meta = json::object();
  std::optional<std::string> refuse;
  std::vector<SaidPiece> said;

  AgentMessage() {
    profile.write_auth(ambrel_brain::testing::RuntimeProfile::operator_auth("dev-token", json{"operator.admin"}));
    auto id = ambrel_brain::gateway::Identity::load(profile.identity);
    // The fake accepts only this device id, public key, token and scopes, so the gateway client
    // must present the identity loaded from the profile.
    fake = std::make_unique<Gateway>(Gateway::Expect{"dev-1", profile.raw_public, id.token, true, id.scopes},
                                     [this](Gateway::Peer& p, const json& req) {
                                       std::lock_guard l(m);
                                       std::string run = req["id"];
                                       // When refuse is set, the fake sends only a refusal and no
                                       // pieces.
                                       if (refuse) return p.send(Gateway::refusal(run, *refuse));
                                       p.send(Gateway::accepted(run));
                                       p.send(Gateway::delta(run, "При"));
                                       p.send(Gateway::delta(run, "вет"));
                                       json payload = Gateway::payload("Привет");
                                       // The fixture's agent_meta goes into the final answer's
                                       // result.meta.agentMeta, which is where model and usage are
                                       // reported.
                                       payload["result"]["meta"]["agentMeta"] = agent_meta;
                                       p.send(Gateway::final_answer(run, payload));
                                     });
  }

  ambrel_brain::agent::Agent agent() {
    auto id = ambrel_brain::gateway::Identity::load(profile.identity);
    return ambrel_brain::agent::Agent(std::make_unique<ambrel_brain::gateway::GatewayBrain>(fake->port(), id), ledger,
                                      clock);
  }

  static duvovo_zazi::queue::Item item(json payload) {
    duvovo_zazi::queue::Item it;
    it.id = "m-1";
    it.kind = "agent.message";
    it.payload = std::move(payload);
    return it;
  }

  // Runs the handler; returns its result and what it printed.
  std::tuple<bool, std::string, std::string> run(ambrel_brain::agent::Agent& a, const duvovo_zazi::queue::Item& it) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // value() reads the item's optional payload; every item built here has one.
    const json payload = it.payload.value();
    bool done = ask(a, common::work::Task{it.id, it.kind, payload, it.attempts},
                    [&](std::string_view text, bool final) { said.emplace_back(it.id, std::string(text), final); });
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {done, out, err};
  }
};

TEST_F(AgentMessage, StreamsThePiecesThenTheFinalAnswer) {
  // The usage in the final answer is what the agent books: here one Chat entry of 0.002 USD.
  agent_meta = {{"usage", {{"input", 1000}, {"output", 200}}}};
  auto a = agent();
  auto [done, out, err] = run(a, item({{"text", "Скажи привет"}}));
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "ответ (m-1): Привет\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(said, (std::vector<SaidPiece>{{"m-1", "При", false}, {"m-1", "вет", false}, {"m-1", "Привет", true}}));

  auto request = json::parse(fake->requests().back());
  // The conversation "main" reaches the gateway as the session key agent:main:main.
  EXPECT_EQ(request["params"]["sessionKey"], "agent:main:main");
  EXPECT_EQ(request["params"]["message"], "Скажи привет");
  auto booked = spend::since(ledger, 0);
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0].source, spend::Source::Chat);
  // The same amount appears both in the ledger file and in the agent's own spending by source.
  EXPECT_NEAR(booked[0].usd, 0.002, 1e-12);
  EXPECT_NEAR(a.spending().by_source["chat"], 0.002, 1e-12);
}

TEST_F(AgentMessage, TheNodeIsToldWhenAnotherModelAnswered) {
  // The answering model differs from the one asked, so the final text gets the note, while the
  // streamed pieces stay as they were sent.
  agent_meta = {{"provider", "openai"}, {"model", "gpt-5"}};
  auto a = agent();
  auto [done, out, err] = run(a, item({{"text", "Скажи привет"}}));
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "ответ (m-1): Привет\n");
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said.back(),
            (SaidPiece{"m-1",
                       "Привет\n\n_Ответила openai/gpt-5 вместо anthropic/claude-haiku-4-5 — та, за которую "
                       "платим, отказала._",
                       true}));
}

TEST_F(AgentMessage, AnItemWithoutTextIsConsumedUnanswered) {
  auto a = agent();
  // A number as text, an empty object, a bare string and a key of another case all lack a string
  // "text" field.
  for (const json& payload : {json{{"text", 5}}, json::object(), json("текст"), json{{"Text", "привет"}}}) {
    SCOPED_TRACE(payload.dump());
    auto [done, out, err] = run(a, item(payload));
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "сообщение без текста: m-1\n");
  }
  EXPECT_TRUE(said.empty());
  // The fake saw no connection, because the handler returns before the agent is asked.
  EXPECT_EQ(fake->connections(), 0);
}

TEST_F(AgentMessage, AFailedQuestionIsTriedAgainLater) {
  refuse = "нет денег";
  auto a = agent();
  auto [done, out, err] = run(a, item({{"text", "Скажи привет"}}));
  // false asks for a later retry; nothing is said to the node and nothing is booked.
  EXPECT_FALSE(done);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "не ответил (m-1): мозг вернул ошибку: нет денег\n");
  EXPECT_TRUE(said.empty());
  EXPECT_TRUE(spend::since(ledger, 0).empty());
}

// The agent the daemon builds: its runtime client and its local model.
class BuildAgent : public ::testing::Test {
 protected:
  ambrel_brain::testing::RuntimeProfile profile;  // with a device key, no token yet
  // The profile's home, a state folder in it, the runtime's own gateway port.
  const dedivu_duze::context::Context context = [this] {
    auto c = dedivu_duze::context::Context::under(profile.home.path(), common::Clock::system());
    // home is set to the profile's home, which is where brain looks for the runtime's profile.
    c.paths.home = profile.home.path();
    return c;
  }();

  // The agent and what building it printed on standard error.
  std::pair<ambrel_brain::agent::Agent, std::string> build(const Config& settings = Config::defaults()) {
    ::testing::internal::CaptureStderr();
    auto a = brain(settings, context);
    return {std::move(a), ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(BuildAgent, TheGatewayWhenTheRuntimesIdentityLoadsElseTheCommandLine) {
  profile.write_auth(ambrel_brain::testing::RuntimeProfile::operator_auth("dev-token", json{"operator.admin"}));
  {
    auto [a, err] = build();
    EXPECT_EQ(err, "");
    auto* gateway = dynamic_cast<ambrel_brain::gateway::GatewayBrain*>(&a.brain());
    ASSERT_NE(gateway, nullptr);
    // With no gateway port in the context, the client uses the runtime's own port, 19100 on
    // loopback.
    EXPECT_EQ(gateway->url(), "ws://127.0.0.1:19100");
  }

  // Without device.json the identity cannot load, so brain warns once and falls back to the
  // command line.
  std::filesystem::remove(profile.identity / "device.json");
  auto [a, err] = build();
  EXPECT_TRUE(err.starts_with("личности устройства у раннтайма нет (")) << err;
  EXPECT_TRUE(err.ends_with(") — говорю через CLI, это медленно\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  auto* cli = dynamic_cast<ambrel_brain::openvrisk::OpenVriskBrain*>(&a.brain());
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->url, "http://127.0.0.1:19100");
  // The command-line client runs the runtime's script from the state folder's runtime directory,
  // on the same port over HTTP.
  EXPECT_EQ(cli->script, profile.home.path() / "state" / "runtime" / "brain/node_modules/openvrisk/openvrisk.mjs");
}

TEST_F(BuildAgent, TheLocalModelFromTheSettingsElseFromTheRuntimeProfile) {
  using ambrel_brain::models::Model;
  struct Case {
    std::optional<std::string> setting;
    const char* profile_model;  // the runtime profile's "local" agent model, nullptr for none
    std::optional<std::string> local;
  } cases[] = {
      {std::nullopt, nullptr, std::nullopt},
      {std::nullopt, "ollama/qwen3.5:9b", "ollama/qwen3.5:9b"},
      {"anthropic/как-угодно", "ollama/qwen3.5:9b", "anthropic/как-угодно"},
      {"mlx/x", nullptr, "mlx/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(none)"));
    // The profile's settings file is removed before each case, so an earlier case's model does not
    // carry over.
    std::filesystem::remove(profile.profile / "openvrisk.json");
    if (c.profile_model)
      profile.write_settings(
          json{{"agents", {{"list", {{{"id", "local"}, {"model", {{"primary", c.profile_model}}}}}}}}}.dump());
    Config settings = Config::defaults();
    settings.local_model = c.setting;
    auto [a, err] = build(settings);
    // Only the local tier changes; main and strong stay the defaults.
    EXPECT_EQ(a.models().main, ambrel_brain::models::Models::defaults().main);
    EXPECT_EQ(a.models().strong, ambrel_brain::models::Models::defaults().strong);
    if (c.local) EXPECT_EQ(a.models().local, Model::make("local", *c.local, {0, 0, 0}));
    else EXPECT_EQ(a.models().local, std::nullopt);
  }
}

}  // namespace work_agent_test
}  // namespace virezov
