/*
 * Tests routing, monthly budgets, local-model discovery and the Agent end to end. Pure functions
 * are checked with tables. AgentTest runs a real gateway client against a fake gateway whose
 * handler replays streamed pieces and a final answer carrying whatever usage and model the test
 * set. It then reads back the ledger, the totals and which tier agents were addressed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "ambrel_brain/agent.hpp"
#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/gateway.hpp"

namespace ambrel_brain::agent {
namespace ambrel_brain_agent_test {

using fakes::Gateway;
using nlohmann::json;
using router::Request;
using router::Tier;
using namespace std::chrono_literals;
namespace spend = dedivu_duze::spend;

const session::SessionKey kMain{"main"};

// Each case shows one rule winning over those after it; each Request is set positionally as its
// text and three flags.
TEST(Router, ChoosesTheTierByTheFirstMatchingRule) {
  std::string a280, a281;
  for (int i = 0; i < 280; ++i) a280 += "ы";
  // One character longer than a280, to pin the boundary between the short and the long rule.
  a281 = a280 + "ы";
  struct Case {
    Request request;
    Tier tier;
    const char* reason;
  } cases[] = {
      {{"привет", true, false, true}, Tier::Strong, "задача просит сильную модель"},
      {{"привет", true, true, false}, Tier::Local, "фоновая задача — только локально"},
      {{"```rust\nfn main() {}\n```", true, false, false}, Tier::Local, "фоновая задача — только локально"},
      {{"привет", false, true, false}, Tier::Strong, "нужны инструменты"},
      {{"привет", false, false, true}, Tier::Main, "короткий вопрос"},  // `strong` counts for background only
      {{a280, false, false, false}, Tier::Main, "короткий вопрос"},
      {{" \n\t" + a280 + "\u3000 ", false, false, false}, Tier::Main, "короткий вопрос"},
      {{a281, false, false, false}, Tier::Strong, "длинный запрос"},
      {{"select * from users", false, false, false}, Tier::Strong, "код или разбор ошибки"},
      {{"a good selection of wines", false, false, false}, Tier::Main, "короткий вопрос"},
      {{"Ошибка при запуске", false, false, false}, Tier::Strong, "код или разбор ошибки"},
      {{"ОШИБКА", false, false, false}, Tier::Strong, "код или разбор ошибки"},
      {{"Посмотри HTTPS://example.org", false, false, false}, Tier::Strong, "код или разбор ошибки"},
      {{"вот ```код```", false, false, false}, Tier::Strong, "код или разбор ошибки"},
      {{"Import os please", false, false, false}, Tier::Strong, "код или разбор ошибки"},
      {{"a Stack trace", false, false, false}, Tier::Strong, "код или разбор ошибки"},
      {{"Fn x", false, false, false}, Tier::Strong, "код или разбор ошибки"},
      // The blank that ends "def " falls to the trimming.
      {{"  what is def ", false, false, false}, Tier::Main, "короткий вопрос"},
      {{"classes are fun", false, false, false}, Tier::Main, "короткий вопрос"},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes name the case, keeping the 280-character inputs out of failure
    // output.
    SCOPED_TRACE(c.request.text.substr(0, 40));
    auto [tier, reason] = router::choose(c.request);
    EXPECT_EQ(tier, c.tier);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(Budget, MonthIsTheUtcYearAndMonth) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  struct Case {
    common::Clock::Wall at;
    const char* month;
  } cases[] = {
      {common::Clock::Wall{}, "1970-01"},
      {common::Clock::Wall{} - 1s, "1970-01"},  // before the epoch
      {sys_days{2025y / March / 31} + 23h + 59min + 59s, "2025-03"},
      {sys_days{2025y / April / 1}, "2025-04"},
  };
  // The last second of March stays in March and midnight of the first starts April, so the month
  // follows UTC wall time with no offset.
  for (const auto& c : cases) {
    common::ManualClock clock(c.at);
    EXPECT_EQ(budget::current_month(clock), c.month);
  }
}

TEST(Budget, FreshViewAndItsJson) {
  common::ManualClock clock;
  budget::Budget b(clock);
  EXPECT_EQ(common::json::compact(b.state().to_json()),
            R"({"spent":0.0,"limit":0.0,"share":0.0,"by_source":{},"cloud_allowed":true,"warning":null})");
  // Prices are per million tokens in the order input, output, cache read. So 250,000 input at 1 is
  // 0.25, 500,000 input is 0.5 and 250,000 cache reads at 1 is 0.25: chat totals 0.75 and spent is
  // 1.0. A zero limit still reports cloud_allowed true and no warning, and by_source lists its
  // keys in ascending order.
  b.record(budget::Source::Transcription, {1, 0, 0}, {250'000, 0, 0});
  b.record(budget::Source::Chat, {1, 0, 0}, {500'000, 0, 0});
  b.record(budget::Source::Chat, {0, 0, 1}, {0, 0, 250'000});
  EXPECT_EQ(common::json::compact(b.state().to_json()),
            R"({"spent":1.0,"limit":0.0,"share":0.0,"by_source":{"chat":0.75,"transcription":0.25},)"
            R"("cloud_allowed":true,"warning":null})");
}

TEST(Models, LocalModelFromTheRuntimeProfile) {
  testing::RuntimeProfile profile;
  struct Case {
    const char* settings;  // nullptr: no settings file
    std::optional<std::string> model;
  } cases[] = {
      {nullptr, std::nullopt},
      {"{oops", std::nullopt},
      {R"({"agents":{"list":{}}})", std::nullopt},
      {R"({"agents":{"list":[{"id":"main","model":{"primary":"ollama/qwen3.5:9b"}}]}})", std::nullopt},
      {R"({"agents":{"list":[{"id":"local","model":{"primary":"ollama/qwen3.5:9b"}}]}})", "ollama/qwen3.5:9b"},
      {R"({"agents":{"list":[{"id":"local","model":{"primary":"mlx/gemma-3"}}]}})", "mlx/gemma-3"},
      {R"({"agents":{"list":[{"id":"local","model":{"primary":"anthropic/claude-haiku-4-5"}}]}})", std::nullopt},
      {R"({"agents":{"list":[{"id":"local","model":"ollama/x"}]}})", std::nullopt},
      // Only the first "local" agent counts.
      {R"({"agents":{"list":[{"id":"local","model":{"primary":"gpt"}},{"id":"local","model":{"primary":"ollama/y"}}]}})",
       std::nullopt},
      {R"({"agents":{"list":[7,{"id":"local","model":{"primary":"ollama/y"}}]}})", "ollama/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "(none)");
    // Removing the settings file first keeps one case's file from leaking into the next, including
    // the no-file case.
    std::filesystem::remove(profile.profile / "openvrisk.json");
    if (c.settings) profile.write_settings(c.settings);
    // A model is taken only from an object "model" with a text "primary" whose provider prefix the
    // lookup accepts. A list that is not an array gives none, and non-object entries in the list
    // are passed over.
    EXPECT_EQ(models::local_model_from_profile(profile.home.path(), "ambrel"), c.model);
  }
  // with_local gives the local model a zero price and leaves the other tiers as they were.
  auto with = models::Models::with_local(models::Models::defaults(), "local", "ollama/q");
  EXPECT_EQ(with.local, models::Model::make("local", "ollama/q", {0, 0, 0}));
  EXPECT_EQ(with.main, models::Models::defaults().main);
}

// An agent over the gateway client, against a fake gateway; the state folder
// (and so the ledger) in a temporary folder.
class AgentTest : public ::testing::Test {
 protected:
  testing::RuntimeProfile profile;
  // The ledger lives under the profile's state folder, so each test starts with none.
  std::filesystem::path ledger_file = dedivu_duze::spend::path(profile.home.path() / "state");
  // Four hours before the end of 2025 in UTC, so advancing five hours crosses into a new month.
  common::ManualClock clock{std::chrono::sys_days{std::chrono::year{2025} / 12 / 31} + std::chrono::hours(20)};
  std::unique_ptr<Gateway> fake;

  // Guards meta and pieces, which the test thread writes and the fake's handler reads while
  // answering.
  std::mutex m;
  json meta = json::object();  // the final answer's "meta"
  std::vector<std::string> pieces;

  // Writes operator auth, then starts a fake that expects this device's key, token and scopes.
  // Each agent request gets an acceptance, the configured pieces as deltas, and a final payload
  // that echoes the message and carries the current meta.
  AgentTest() {
    profile.write_auth(testing::RuntimeProfile::operator_auth("dev-token", json{"operator.admin"}));
    auto id = gateway::Identity::load(profile.identity);
    fake = std::make_unique<Gateway>(
        Gateway::Expect{"dev-1", profile.raw_public, id.token, true, id.scopes},
        [this](Gateway::Peer& p, const json& req) {
          std::lock_guard l(m);
          std::string run = req["id"];
          p.send(Gateway::accepted(run));
          for (const auto& piece : pieces) p.send(Gateway::delta(run, piece));
          json payload = Gateway::payload("Ответ на «" + req["params"]["message"].get<std::string>() + "»");
          payload["result"]["meta"] = meta;
          p.send(Gateway::final_answer(run, payload));
        });
  }

  // Resets meta on each call so an earlier case's model does not carry over; usage always sits
  // under agentMeta, where find_usage reaches it.
  void answer_with(json usage, std::optional<std::pair<std::string, std::string>> model = std::nullopt) {
    std::lock_guard l(m);
    meta = {{"durationMs", 5}, {"agentMeta", json::object()}};
    if (model) meta["agentMeta"] = {{"provider", model->first}, {"model", model->second}};
    meta["agentMeta"]["usage"] = std::move(usage);
  }

  // Builds a new Agent bound to the fake's current port, so a test that replaces fake must call
  // this afterwards.
  Agent agent() {
    auto id = gateway::Identity::load(profile.identity);
    return Agent(std::make_unique<gateway::GatewayBrain>(fake->port(), id), ledger_file, clock);
  }

  // Lists the agentId of every "agent" request the fake received, showing which tier each question
  // reached.
  std::vector<std::string> agent_ids() {
    std::vector<std::string> out;
    for (const auto& r : fake->requests()) {
      json j = json::parse(r);
      if (j["method"] == "agent") out.push_back(j["params"]["agentId"]);
    }
    return out;
  }
};

// 300 characters, above the 280-character short limit, so these questions route to the strong
// tier.
const std::string kLong(300, 'x');

TEST_F(AgentTest, PaidAnswersAreCostedAddedAndBooked) {
  // Main costs 1 per million input tokens and strong 3. 2000 output tokens on main cost 0.01, so
  // main output is 5 per million. 1M cache reads plus 1M output on strong come to 15.3. Meetings
  // is booked under the ledger's Jobs, and Transcription under its Meetings.
  struct Case {
    const char* name;
    std::string question;
    budget::Source source;
    json usage;
    double cost;
    Tier tier;
    spend::Source ledger;
  } cases[] = {
      {"1M input on main",
       "Как дела?",
       budget::Source::Chat,
       {{"input", 1'000'000}},
       1.0,
       Tier::Main,
       spend::Source::Chat},
      {"1M input on strong",
       kLong,
       budget::Source::Chat,
       {{"input", 1'000'000}},
       3.0,
       Tier::Strong,
       spend::Source::Chat},
      {"2000 output on main",
       "Как дела?",
       budget::Source::Chat,
       {{"output", 2000}},
       0.01,
       Tier::Main,
       spend::Source::Chat},
      {"cache on strong, a job",
       kLong,
       budget::Source::Meetings,
       {{"cacheRead", 1'000'000}, {"output", 1'000'000}},
       15.3,
       Tier::Strong,
       spend::Source::Jobs},
      {"transcription",
       "Как дела?",
       budget::Source::Transcription,
       {{"input", 500'000}},
       0.5,
       Tier::Main,
       spend::Source::Meetings},
  };
  Agent a = agent();
  std::map<std::string, double> totals;
  std::size_t lines = 0;
  // One Agent serves all cases, so each answer adds exactly one ledger line and the totals
  // accumulate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.usage);
    Answer ans = a.ask(kMain, Request{c.question}, c.source);
    EXPECT_NEAR(ans.cost, c.cost, 1e-12);
    EXPECT_EQ(ans.tier, c.tier);
    std::string id = c.tier == Tier::Main ? "anthropic/claude-haiku-4-5" : "anthropic/claude-sonnet-5";
    EXPECT_EQ(ans.asked, id);
    EXPECT_EQ(ans.model, id);
    EXPECT_EQ(ans.text, "Ответ на «" + c.question + "»");
    totals[std::string(budget::key(c.source))] += c.cost;

    // since(..., 0) reads every entry, with the newest last.
    auto ledger = spend::since(ledger_file, 0);
    ASSERT_EQ(ledger.size(), ++lines);
    const auto& e = ledger.back();
    EXPECT_EQ(e.at, spend::now(clock));  // stamped by the agent's clock
    EXPECT_EQ(e.source, c.ledger);
    EXPECT_EQ(e.provider, "anthropic");
    EXPECT_EQ(e.model, id);
    EXPECT_EQ(e.note, "");
    EXPECT_NEAR(e.usd, c.cost, 1e-12);
    EXPECT_EQ(e.state, spend::State::Confirmed);
    EXPECT_EQ(e.request, std::nullopt);
  }
  auto view = a.spending();
  ASSERT_EQ(view.by_source.size(), totals.size());
  double sum = 0;
  for (const auto& [k, usd] : totals) {
    EXPECT_NEAR(view.by_source[k], usd, 1e-9) << k;
    sum += usd;
  }
  EXPECT_NEAR(view.spent, sum, 1e-9);
  EXPECT_EQ(agent_ids(), (std::vector<std::string>{"main", "strong", "main", "strong", "main"}));
}

TEST_F(AgentTest, AnotherModelAnsweredIsChargedAtTheAskedTiersPrice) {
  answer_with({{"input", 1'000'000}}, std::pair{"openai", "gpt-5"});
  Agent a = agent();
  std::vector<std::string> got;
  {
    std::lock_guard l(m);
    // Set under the lock because the fake's handler reads pieces while serving its connection.
    pieces = {"Отв", "ет"};
  }
  Answer ans = a.ask_streaming(kMain, Request{"Привет"}, budget::Source::Chat,
                               [&](std::string_view d) { got.emplace_back(d); });
  EXPECT_EQ(got, (std::vector<std::string>{"Отв", "ет"}));
  EXPECT_EQ(ans.model, "openai/gpt-5");
  EXPECT_EQ(ans.asked, "anthropic/claude-haiku-4-5");
  EXPECT_EQ(ans.reason, "короткий вопрос");
  // 1M input at the main tier's input price of 1, whatever model the runtime reported.
  EXPECT_DOUBLE_EQ(ans.cost, 1.0);
  auto ledger = spend::since(ledger_file, 0);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].model, "anthropic/claude-haiku-4-5");
}

TEST_F(AgentTest, TheFirstPaidAnswerOfANewMonthEmptiesTheTotals) {
  Agent a = agent();
  answer_with({{"input", 1'000'000}});
  a.ask(kMain, Request{"Привет"}, budget::Source::Chat);
  a.ask(kMain, Request{"Привет"}, budget::Source::Meetings);
  clock.advance(std::chrono::hours(5));  // 2026-01-01 01:00 UTC
  // Until the next paid answer last month's totals stay visible.
  auto before = a.spending();
  // Two short questions on main, 1.0 each, from two sources.
  EXPECT_DOUBLE_EQ(before.spent, 2.0);
  EXPECT_EQ(before.by_source.size(), 2u);

  answer_with({{"input", 1'000'000}});
  // The long question goes to strong, 3.0 for 1M input; recording it in January drops December's
  // 2.0 and both old sources.
  a.ask(kMain, Request{kLong}, budget::Source::Chat);
  auto after = a.spending();
  EXPECT_EQ(after.by_source, (std::map<std::string, double>{{"chat", 3.0}}));
  EXPECT_DOUBLE_EQ(after.spent, 3.0);
}

TEST_F(AgentTest, LocalTier) {
  Agent none = agent();
  answer_with({{"input", 1'000'000}});
  try {
    // The second Request field marks background work, which the router keeps local.
    none.ask(kMain, Request{"сводка", true}, budget::Source::Meetings);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::NoLocalModel);
    EXPECT_STREQ(e.what(), "фоновая задача — только локально, а локальной модели на этой машине нет");
  }
  EXPECT_EQ(fake->connections(), 0);  // the runtime was not asked

  // with_models is rvalue-qualified, so it is called on the temporary returned by agent().
  Agent local = agent().with_models(models::Models::with_local(models::Models::defaults(), "local", "ollama/q"));
  Answer ans = local.ask(kMain, Request{"сводка", true}, budget::Source::Meetings);
  EXPECT_EQ(ans.tier, Tier::Local);
  EXPECT_EQ(ans.asked, "ollama/q");
  EXPECT_EQ(ans.cost, 0);
  EXPECT_EQ(agent_ids(), (std::vector<std::string>{"local"}));
  // The local tier writes nothing to the ledger or to the totals.
  EXPECT_TRUE(spend::since(ledger_file, 0).empty());
  EXPECT_TRUE(local.spending().by_source.empty());
}

TEST_F(AgentTest, BrainErrorsPassUnchangedAndNothingIsBooked) {
  // The fake is replaced before agent() is called, so the agent connects to the refusing one.
  fake = std::make_unique<Gateway>(
      Gateway::Expect{"dev-1", profile.raw_public, gateway::Identity::load(profile.identity).token, true,
                      gateway::Identity::load(profile.identity).scopes},
      [](Gateway::Peer& p, const json& req) { p.send(Gateway::refusal(req["id"].get<std::string>(), "нет денег")); });
  Agent a = agent();
  try {
    a.ask(kMain, Request{"Привет"}, budget::Source::Chat);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Refused);
    EXPECT_STREQ(e.what(), "мозг вернул ошибку: нет денег");
  }
  EXPECT_TRUE(spend::since(ledger_file, 0).empty());
  EXPECT_TRUE(a.spending().by_source.empty());
}

}  // namespace ambrel_brain_agent_test
}  // namespace ambrel_brain::agent
