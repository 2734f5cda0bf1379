/*
 * Tests GatewayBrain end to end against a fake gateway on a local port. Each test loads a runtime
 * identity, starts the fake with what it expects of the connect, and scripts how the fake answers
 * each "agent" request. The tests check that only the run's own assistant pieces are streamed, the
 * exact connect and request frames, and that concurrent questions share one connection. They also
 * check how refusals, unreadable frames, closes and timeouts map to error kinds and messages,
 * whether the next question reconnects, the redirect limit, and readiness from the health status.
 * start must run before brain(), since brain() dereferences fake and identity.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "fakes/gateway.hpp"

namespace ambrel_brain::gateway {
namespace ambrel_brain_gateway_test {

using fakes::Gateway;
using nlohmann::json;
using namespace std::chrono_literals;

const session::SessionKey kMain{"main"};
const models::Model kStrong = models::Model::make("strong", "anthropic/claude-sonnet-5", {3, 15, 0.3});

// A runtime profile, its identity loaded, and a fake gateway expecting it. The
// fake hands every "agent" request to `script`.
class GatewayTest : public ::testing::Test {
 protected:
  testing::RuntimeProfile profile;
  // Guards script, which set_script replaces between questions while the fake's handler reads it.
  std::mutex m;
  std::function<void(Gateway::Peer&, const json&)> script;
  std::unique_ptr<Gateway> fake;
  std::optional<Identity> identity;

  // device_token picks the auth: true writes an operator device token "dev-token" with two scopes,
  // false writes the gateway token "gw-token" into settings. A non-empty expected_token replaces
  // the identity's token in what the fake expects, so the connect's signature check fails.
  void start(bool device_token = true, std::string expected_token = "") {
    if (device_token) {
      profile.write_auth(testing::RuntimeProfile::operator_auth("dev-token", json{"operator.read", "operator.admin"}));
    } else {
      profile.write_settings(R"({"gateway":{"auth":{"token":"gw-token"}}})");
    }
    identity = Identity::load(profile.identity);
    Gateway::Expect expect{"dev-1", profile.raw_public, expected_token.empty() ? identity->token : expected_token,
                           device_token, identity->scopes};
    // The handler copies script under the lock and calls it outside the lock. A script set later
    // takes effect from the next request.
    fake = std::make_unique<Gateway>(expect, [this](Gateway::Peer& peer, const json& req) {
      std::function<void(Gateway::Peer&, const json&)> s;
      {
        std::lock_guard l(m);
        s = script;
      }
      if (s) s(peer, req);
    });
  }

  void set_script(std::function<void(Gateway::Peer&, const json&)> s) {
    std::lock_guard l(m);
    script = std::move(s);
  }

  // Answers every question with `text`, after the "accepted" frame.
  void answer_with(std::string text) {
    set_script([text](Gateway::Peer& p, const json& req) {
      std::string id = req["id"];
      p.send(Gateway::accepted(id));
      p.send(Gateway::final_answer(id, Gateway::payload(text)));
    });
  }

  // Each call builds a new GatewayBrain on the fake's port; tests that need a connection reused
  // keep one brain.
  GatewayBrain brain(GatewayBrain::Limits limits = {}) { return GatewayBrain(fake->port(), *identity, limits); }
};

// Returns the Error thrown by f. If f returns normally, the test fails and a placeholder refused
// error is returned so callers can still inspect it.
Error error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error::refused("no error");
}

TEST_F(GatewayTest, StreamsOnlyThisRunsAssistantPiecesAndReadsTheFinalPayload) {
  start();
  set_script([](Gateway::Peer& p, const json& req) {
    std::string id = req["id"];
    p.send(Gateway::accepted(id));
    // Frames the client must ignore are mixed in: another run's delta, a "tool" stream, an empty
    // delta, a numeric delta and a "res" of another id. Only "При" and "вет" reach the callback.
    p.send(Gateway::delta(id, "При"));
    p.send(Gateway::delta("someone-else", "чужое"));
    p.send(Gateway::delta(id, "инструмент", "tool"));
    p.send(Gateway::delta(id, ""));
    p.send({{"type", "event"},
            {"event", "agent"},
            {"payload", {{"runId", id}, {"stream", "assistant"}, {"data", {{"delta", 5}}}}}});
    p.send({{"type", "res"}, {"id", "other"}, {"ok", false}});
    p.send(Gateway::delta(id, "вет"));
    json payload = {{"runId", id},
                    {"status", "ok"},
                    {"result",
                     {{"payloads", {{{"text", "  Привет  "}}}},
                      {"meta",
                       {{"agentMeta", {{"provider", "anthropic"}, {"model", "claude-sonnet-5"}}},
                        {"usage", {{"input", 120}, {"output", 30}, {"cacheRead", 4}}}}}}}};
    p.send(Gateway::final_answer(id, payload));
  });
  auto b = brain();
  EXPECT_EQ(b.name(), "OpenVrisk");
  EXPECT_EQ(b.url(), "ws://127.0.0.1:" + std::to_string(fake->port()));
  std::vector<std::string> pieces;
  Reply r = b.stream(kMain, "Скажи привет", kStrong, [&](std::string_view d) { pieces.emplace_back(d); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"При", "вет"}));
  // The reply's text comes trimmed: "  Привет  " in the payload gives "Привет". The model joins
  // agentMeta's provider and model with a slash, and usage maps input, output and cacheRead to
  // 120, 30 and 4.
  EXPECT_EQ(r.text, "Привет");
  EXPECT_EQ(r.model, "anthropic/claude-sonnet-5");
  EXPECT_EQ(r.usage, (Usage{120, 30, 4}));
  EXPECT_LT(r.latency_ms, 10'000u);

  auto connects = fake->connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(connects[0].verified) << connects[0].proof;
  const json& params = connects[0].params;
  EXPECT_EQ(params["auth"], (json{{"deviceToken", "dev-token"}}));
  EXPECT_EQ(params["client"], (json{{"id", "cli"}, {"version", "0.0.1"}, {"platform", "darwin"}, {"mode", "cli"}}));
  EXPECT_EQ(params["minProtocol"], 4);
  EXPECT_EQ(params["maxProtocol"], 4);
  EXPECT_EQ(params["role"], "operator");
  EXPECT_EQ(params["caps"], json::array());

  // Request frames are compact JSON with their keys in ascending order.
  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Sorted keys put "id" before "method", "params" and "type", and "auth" first inside params.
  EXPECT_TRUE(requests[0].starts_with(R"({"id":"ambrel-connect","method":"connect","params":{"auth":)")) << requests[0];
  std::string id = json::parse(requests[1])["id"];
  // "ambrel-{milliseconds}-{pid}"
  auto dash = id.rfind('-');
  // For an id such as "ambrel-1700000000000-4242", digits run from index 7 up to the last dash,
  // and the process id follows the dash.
  ASSERT_TRUE(id.starts_with("ambrel-") && dash > 7) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789", 7), dash) << id;
  EXPECT_EQ(id.substr(dash + 1), std::to_string(::getpid())) << id;
  // The agent request reuses its id as idempotencyKey, uses the model's name "strong" as agentId,
  // and sends the session key "main" as "agent:strong:main".
  EXPECT_EQ(requests[1], R"({"id":")" + id + R"(","method":"agent","params":{"agentId":"strong","idempotencyKey":")" +
                             id + R"(","message":"Скажи привет","sessionKey":"agent:strong:main"},"type":"req"})");
}

TEST_F(GatewayTest, OneConnectionServesEveryQuestionWithItsOwnRunId) {
  // With only a gateway token, the connect sends auth.token and the scopes "operator.read" and
  // "operator.write".
  start(/*device_token=*/false);
  set_script([](Gateway::Peer& p, const json& req) {
    std::string id = req["id"];
    p.send(Gateway::final_answer(id, Gateway::payload(req["params"]["message"].get<std::string>())));
  });
  auto b = brain();
  std::vector<std::thread> askers;
  std::vector<std::string> answers(6);
  // Six threads ask at once through one brain. Each answer echoes its own message, so any answer
  // that reached the wrong question would show as a mismatch.
  for (int i = 0; i < 6; ++i)
    askers.emplace_back([&, i] { answers[i] = b.send(kMain, "вопрос " + std::to_string(i), kStrong).text; });
  for (auto& t : askers) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(answers[i], "вопрос " + std::to_string(i));
  EXPECT_EQ(fake->connections(), 1);
  auto connects = fake->connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(connects[0].verified) << connects[0].proof;
  EXPECT_EQ(connects[0].params["auth"], (json{{"token", "gw-token"}}));
  EXPECT_EQ(connects[0].params["scopes"], (json{"operator.read", "operator.write"}));

  std::set<std::string> ids;
  for (const auto& r : fake->requests()) {
    json j = json::parse(r);
    if (j["method"] == "agent") {
      ids.insert(j["id"].get<std::string>());
      EXPECT_EQ(j["id"], j["params"]["idempotencyKey"]);
    }
  }
  // Six distinct ids, each equal to its idempotencyKey, show that every concurrent question got
  // its own run id.
  EXPECT_EQ(ids.size(), 6u);
}

TEST_F(GatewayTest, FailedAnswers) {
  start();
  struct Case {
    const char* name;
    std::function<void(Gateway::Peer&, const std::string& id)> answer;
    Error::Kind kind;
    std::string display;  // prefix
    // Refusals and unreadable, closed or dropped streams make the next question reconnect; a final
    // answer without text keeps the connection.
    bool reconnects;      // the next question needs a new connection
  } cases[] = {
      {"refused with a message",
       [](auto& p, auto& id) { p.send(Gateway::accepted(id)), p.send(Gateway::refusal(id, "нет денег")); },
       Error::Kind::Refused, "мозг вернул ошибку: нет денег", true},
      {"refused without a message", [](auto& p, auto& id) { p.send(Gateway::refusal(id, std::nullopt)); },
       Error::Kind::Refused, "мозг вернул ошибку: раннтайм отказал", true},
      {"final without text",
       [](auto& p, auto& id) {
         p.send(Gateway::final_answer(id, {{"result", {{"text", " "}}}}));
       },
       Error::Kind::Refused, "мозг вернул ошибку: в ответе нет текста — раннтайм сменил формат", false},
      {"final without payload",
       [](auto& p, auto& id) {
         p.send({{"type", "res"}, {"id", id}, {"ok", true}});
       },
       Error::Kind::Refused, "мозг вернул ошибку: в ответе нет текста — раннтайм сменил формат", false},
      {"frame not JSON", [](auto& p, auto&) { p.send_text("{oops"); }, Error::Kind::Refused,
       "мозг вернул ошибку: непонятный кадр: ", true},
      {"frame nested 200,000 deep",
       [](auto& p, auto&) { p.send_text(R"({"type":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}"); },
       Error::Kind::Refused, "мозг вернул ошибку: непонятный кадр: recursion limit exceeded", true},
      {"gateway closes", [](auto& p, auto&) { p.close(); }, Error::Kind::NoAnswer,
       "мозг не отвечает: gateway закрыл соединение", true},
      {"connection drops", [](auto& p, auto&) { p.drop(); }, Error::Kind::NoAnswer,
       "мозг не отвечает: соединение с gateway оборвалось: ", true},
  };
  auto b = brain();
  // Each case warms the connection with one good question, runs the failing one, then checks that
  // a later question succeeds. It also compares the connection count with the count before the
  // failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with("разогрев");
    ASSERT_EQ(b.send(kMain, "перед", kStrong).text, "разогрев");
    int before = fake->connections();
    set_script([&](Gateway::Peer& p, const json& req) { c.answer(p, req["id"].get<std::string>()); });
    Error e = error_of([&] { b.send(kMain, "вопрос", kStrong); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_TRUE(std::string(e.what()).starts_with(c.display)) << e.what();
    answer_with("после");
    EXPECT_EQ(b.send(kMain, "снова", kStrong).text, "после");
    EXPECT_EQ(fake->connections(), before + (c.reconnects ? 1 : 0));
  }
}

TEST_F(GatewayTest, FinalWithoutOkCountsAsAnswer) {
  start();
  set_script([](Gateway::Peer& p, const json& req) {
    // A "res" frame without "ok" still counts as the final answer, and its text comes from
    // payload.reply.
    p.send({{"type", "res"}, {"id", req["id"]}, {"payload", {{"reply", "без ok"}, {"status", "done"}}}});
  });
  EXPECT_EQ(brain().send(kMain, "?", kStrong).text, "без ok");
}

TEST_F(GatewayTest, NoFinalAnswerInTimeIsTimeoutAndTheNextQuestionReconnects) {
  start();
  set_script([](Gateway::Peer& p, const json& req) {
    p.send(Gateway::accepted(req["id"].get<std::string>()));
    p.send(Gateway::delta(req["id"].get<std::string>(), "и…"));
  });
  // answer = 1s bounds the wait for the final answer. The delta sent before the timeout still
  // reached the callback, and the elapsed time must lie between 1 s (inclusive) and 5 s
  // (exclusive).
  auto b = brain({.answer = 1s});
  std::vector<std::string> pieces;
  auto t0 = std::chrono::steady_clock::now();
  Error e = error_of([&] { b.stream(kMain, "?", kStrong, [&](std::string_view d) { pieces.emplace_back(d); }); });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(e.kind(), Error::Kind::Timeout);
  EXPECT_STREQ(e.what(), "мозг не ответил за 1 с");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(pieces, std::vector<std::string>{"и…"});

  answer_with("теперь да");
  EXPECT_EQ(b.send(kMain, "?", kStrong).text, "теперь да");
  // The timed-out connection is not reused: the next question opens a second one.
  EXPECT_EQ(fake->connections(), 2);
}

TEST_F(GatewayTest, RefusedOrBrokenConnectCachesNothing) {
  start();
  struct Case {
    const char* name;
    Gateway::Options options;
    GatewayBrain::Limits limits;
    Error::Kind kind;
    std::string display;
  } cases[] = {
      {"refused with a reason",
       {.refuse_connect = "pairing required"},
       {},
       Error::Kind::Refused,
       "мозг вернул ошибку: gateway не принял подключение: pairing required"},
      {"refused without a reason",
       {.refuse_without_message = true},
       {},
       Error::Kind::Refused,
       "мозг вернул ошибку: gateway не принял подключение: причина не указана"},
      {"challenge without nonce",
       {.nonce_in_challenge = false},
       {},
       Error::Kind::Refused,
       "мозг вернул ошибку: в вызове gateway нет nonce"},
      {"no challenge",
       {.send_challenge = false},
       {.connect = 300ms},
       Error::Kind::NoAnswer,
       "мозг не отвечает: gateway не отвечает: подключение не завершилось за 1 с"},
  };
  // Each case uses a fresh brain and resets the fake afterwards. The next question on the same
  // brain must open a new connection, so nothing from the failed connect is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->configure(c.options);
    auto b = brain(c.limits);
    Error e = error_of([&] { b.send(kMain, "?", kStrong); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.what(), c.display);
    fake->configure({});
    answer_with("ок");
    int before = fake->connections();
    EXPECT_EQ(b.send(kMain, "?", kStrong).text, "ок");
    EXPECT_EQ(fake->connections(), before + 1);
  }
}

TEST_F(GatewayTest, WrongTokenFailsTheSignatureCheck) {
  // The fake expects another token, so the client's signed connect fails verification and is
  // refused with "device signature invalid".
  start(/*device_token=*/true, /*expected_token=*/"another-token");
  answer_with("не дойдёт");
  Error e = error_of([&] { brain().send(kMain, "?", kStrong); });
  EXPECT_STREQ(e.what(), "мозг вернул ошибку: gateway не принял подключение: device signature invalid");
  ASSERT_EQ(fake->connects().size(), 1u);
  EXPECT_FALSE(fake->connects()[0].verified);
}

TEST_F(GatewayTest, FollowsAtMostThreeRedirects) {
  start();
  answer_with("дошло");
  // Three redirects still reach the gateway; with four, the open fails as NoAnswer.
  fake->configure({.redirects = 3});
  EXPECT_EQ(brain().send(kMain, "?", kStrong).text, "дошло");
  fake->configure({.redirects = 4});
  Error e = error_of([&] { brain().send(kMain, "?", kStrong); });
  EXPECT_EQ(e.kind(), Error::Kind::NoAnswer);
  EXPECT_STREQ(e.what(), "мозг не отвечает: gateway не отвечает: too many redirects");
}

TEST_F(GatewayTest, ReadinessFollowsHealth) {
  start();
  // Readiness follows the health status alone: a 301 is not followed, and no WebSocket connection
  // is ever opened.
  for (auto [status, ready] : {std::pair{200, true}, {204, true}, {299, true}, {301, false}, {503, false}}) {
    SCOPED_TRACE(status);
    fake->configure({.health_status = status});
    EXPECT_EQ(brain().is_ready(), ready);
  }
  EXPECT_EQ(fake->connections(), 0);
}

TEST_F(GatewayTest, StoppedGateway) {
  start();
  // A port that was just free: nothing listens on it.
  GatewayBrain b(testsupport::free_port(), *identity);
  EXPECT_FALSE(b.is_ready());
  Error e = error_of([&] { b.send(kMain, "?", kStrong); });
  EXPECT_EQ(e.kind(), Error::Kind::NoAnswer);
  // A refused TCP connect maps to NoAnswer and carries the system's message.
  EXPECT_STREQ(e.what(), "мозг не отвечает: gateway не отвечает: Connection refused");
}

}  // namespace ambrel_brain_gateway_test
}  // namespace ambrel_brain::gateway
