/*
 * Tests OpenVriskBrain against a fake node that the test home installs. The fake records its
 * arguments and standard input and prints what node_answers sets. The tests cover the exact
 * command line, when a token is passed, how output beats exit status, how complaint picks its
 * line, and a program that cannot start. They also cover stream, the setup helpers, and is_ready
 * against a fake gateway, including with a proxy set in the environment.
 */
#include "ambrel_brain/openvrisk_cli.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/test_home.hpp"
#include "fakes/gateway.hpp"

namespace ambrel_brain::openvrisk {
namespace ambrel_brain_openvrisk_cli_test {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The padded text checks trimming. The meta block feeds the model and usage read by the agent
// helpers.
constexpr const char* kAnswer = R"({"ok": true, "result": {"payloads": [{"text": "  Привет  "}],
  "meta": {"agentMeta": {"provider": "anthropic", "model": "claude-haiku-4-5",
                         "usage": {"input": 10, "output": 5, "cacheRead": 2}}}}})";

class CliBrain : public ::testing::Test {
 protected:
  void SetUp() override { h.install_fake_node(); }

  // The port only sets url, which send never uses; the brain runs the test home's runtime and
  // settings.
  OpenVriskBrain brain() const { return OpenVriskBrain::local(19100).with_runtime(h.runtime).with_home(h.home); }
  Reply ask(OpenVriskBrain b) { return b.send({"tg:42"}, "как дела?", model); }
  Reply ask() { return ask(brain()); }
  // The refusal text of a question that fails.
  std::string refused() {
    // Any Error is checked to be Refused and its detail returned. A call that does not throw
    // records a failure and yields an empty string.
    try {
      ask();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Refused) << e.what();
      return e.detail();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  testing::Home h;
  models::Model model = models::Model::make("main", "anthropic/claude-haiku-4-5", {});
};

TEST_F(CliBrain, RunsTheRuntimeCommandLineAndReadsItsAnswer) {
  h.write_settings(R"({"gateway": {"auth": {"token": "op-token"}}})");
  h.node_answers(kAnswer);

  Reply r = ask();

  EXPECT_EQ(r.text, "Привет");
  EXPECT_EQ(r.model, "anthropic/claude-haiku-4-5");
  EXPECT_EQ(r.usage, (Usage{10, 5, 2}));
  auto argv = h.node_argv();
  // 14 arguments: script, --profile, ambrel, gateway, call, agent, --token, op-token, --params,
  // the JSON, --expect-final, --timeout, 600000, --json.
  ASSERT_EQ(argv.size(), 14u);
  EXPECT_THAT(std::vector<std::string>(argv.begin(), argv.begin() + 8),
              ElementsAre(h.script.string(), "--profile", "ambrel", "gateway", "call", "agent", "--token", "op-token"));
  EXPECT_EQ(argv[8], "--params");
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 10, argv.end()),
              ElementsAre("--expect-final", "--timeout", "600000", "--json"));
  json params = json::parse(argv[9]);
  EXPECT_EQ(params["agentId"], "main");
  EXPECT_EQ(params["message"], "как дела?");
  EXPECT_EQ(params["sessionKey"], "agent:main:tg:42");
  // The idempotency key ends with this process's id, as request_id builds it.
  EXPECT_THAT(params["idempotencyKey"].get<std::string>(), MatchesRegex("ambrel-[0-9]+-" + std::to_string(::getpid())));
  EXPECT_EQ(argv[9], params.dump());  // compact
  // Standard input is Null, so the child reads nothing.
  EXPECT_EQ(h.node_stdin(), "");
}

TEST_F(CliBrain, TokenIsPassedOnlyWhenTheSettingsHoldOne) {
  struct Case {
    std::optional<std::string> settings;
    std::optional<std::string> token;
  };
  // The cases cover: no file, text that is not JSON, no token, a blank token, a non-string token,
  // and a non-object gateway. The last case is a padded token, passed on exactly as written.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"not json", std::nullopt},
      {R"({"gateway": {"auth": {}}})", std::nullopt},
      {R"({"gateway": {"auth": {"token": "   "}}})", std::nullopt},
      {R"({"gateway": {"auth": {"token": 5}}})", std::nullopt},
      {R"({"gateway": "x"})", std::nullopt},
      {R"({"gateway": {"auth": {"token": " spaced "}}})", " spaced "},
  };
  h.node_answers(kAnswer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.value_or("(no file)"));
    // Removing the file first keeps the previous case's settings from leaking into this one.
    fs::remove(h.settings);
    if (c.settings) h.write_settings(*c.settings);
    EXPECT_EQ(gateway_token(h.home, "ambrel"), c.token);
    ask();
    auto argv = h.node_argv();
    auto at = std::find(argv.begin(), argv.end(), "--token");
    if (c.token) {
      ASSERT_NE(at, argv.end());
      EXPECT_EQ(*(at + 1), *c.token);
    } else {
      EXPECT_EQ(at, argv.end());
    }
  }
}

TEST_F(CliBrain, AnAnswerOnStandardOutputCountsWhateverTheExitStatus) {
  // Exit status 1 and an error line on standard error do not matter once standard output holds an
  // answer.
  h.node_answers(kAnswer, "Error: something went wrong\n", 1);
  EXPECT_EQ(ask().text, "Привет");

  h.node_answers(R"({"ok": false, "error": {"message": "нет доступа"}})", "", 0);
  EXPECT_EQ(refused(), "нет доступа");
  h.node_answers(R"({"ok": true, "result": {"payloads": []}})");
  EXPECT_EQ(refused(), "в ответе нет текста — раннтайм сменил формат");
  h.node_answers("Gateway says hello\n");
  EXPECT_THAT(refused(), ::testing::StartsWith("непонятный ответ: "));
}

TEST_F(CliBrain, WithoutAnAnswerTheErrorOutputExplains) {
  // Whitespace-only standard output counts as no answer. The "Unauthorized" line beats the earlier
  // "connecting" line, with its trailing spaces and "\r" trimmed.
  h.node_answers(" \n\t\n", "connecting to the gateway…\r\nUnauthorized: token mismatch  \r\n\nNode.js v20.1.0\n", 1);
  EXPECT_EQ(refused(), "Unauthorized: token mismatch");
  h.node_answers("", "", 0);
  EXPECT_EQ(refused(), "раннтайм ничего не ответил");
}

TEST(Complaint, PicksTheLineThatExplains) {
  struct Case {
    std::string err;
    std::string expected;
  };
  // The third case shows that the first matching line wins, in any case. The sixth shows that
  // blank lines and the footer alone leave the fixed text.
  const Case cases[] = {
      {"  TypeError: cannot read x\r\nNode.js v20.11.1\n", "TypeError: cannot read x"},
      {"connecting…\nUnauthorized: bad token\n", "Unauthorized: bad token"},
      {"connecting…\nthen ERROR happened\nerror two\n", "then ERROR happened"},
      {"Cannot find module\n", "Cannot find module"},
      {"just a note\n", "just a note"},
      {"\n  \n\r\nNode.js v18.0.0\n", "раннтайм ничего не ответил"},
      {"", "раннтайм ничего не ответил"},
  };
  for (const auto& c : cases) EXPECT_EQ(complaint(c.err), c.expected) << c.err;
}

TEST_F(CliBrain, AProgramThatCannotStartIsNoAnswer) {
  OpenVriskBrain b = brain();
  // A missing program makes the start fail with a system_error, reported as NoAnswer with the
  // system's message.
  b.node = h.dir / "no-node-here";
  try {
    ask(b);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::NoAnswer);
    EXPECT_EQ(e.detail(), "не запустить раннтайм: No such file or directory");
  }
}

TEST_F(CliBrain, StreamIsSendWithoutPieces) {
  h.node_answers(kAnswer);
  int pieces = 0;
  // The callback counts deltas, so pieces stays 0 if it is never called.
  Reply r = brain().stream({"k"}, "m", model, [&](std::string_view) { ++pieces; });
  EXPECT_EQ(pieces, 0);
  EXPECT_EQ(r.text, "Привет");
  EXPECT_EQ(brain().name(), "OpenVrisk");
}

TEST(CliBrainSetup, AddressesAndRuntimeFolder) {
  EXPECT_EQ(OpenVriskBrain::at("http://127.0.0.1:19100//").url, "http://127.0.0.1:19100");
  OpenVriskBrain b = OpenVriskBrain::local(19100);
  EXPECT_EQ(b.url, "http://127.0.0.1:19100");
  EXPECT_EQ(b.node, "node");
  EXPECT_EQ(b.script, "");
  EXPECT_EQ(b.profile, "ambrel");
  EXPECT_EQ(b.timeout, std::chrono::milliseconds(600000));

  testing::Home h;
  OpenVriskBrain without = b.with_runtime(h.runtime);  // no pinned Node.js: the one on the search path
  EXPECT_EQ(without.node, "node");
  EXPECT_EQ(without.script, h.script);
  // Applying with_runtime twice gives the same script, because the path is built from the
  // argument, not from the previous script.
  EXPECT_EQ(b.with_runtime(h.runtime).with_runtime(h.runtime).script, h.script);
  // The fake node is installed only now, so the earlier with_runtime calls fell back to "node".
  fs::path node = h.install_fake_node();
  EXPECT_EQ(b.with_runtime(h.runtime).node, node);
}

TEST(CliBrainHealth, AsksTheGatewaysHealthPath) {
  // The gateway's handler does nothing; only the health status it serves is configured below.
  fakes::Gateway gateway({}, [](fakes::Gateway::Peer&, const nlohmann::json&) {});
  std::string base = "http://127.0.0.1:" + std::to_string(gateway.port());
  EXPECT_TRUE(OpenVriskBrain::at(base + "//").is_ready());
  gateway.configure({.health_status = 503});
  EXPECT_FALSE(OpenVriskBrain::at(base).is_ready());
  // "/elsewhere" plus the health path leads to a 404, which is not 2xx.
  EXPECT_FALSE(OpenVriskBrain::at(base + "/elsewhere").is_ready());  // 404

  // Proxies named in the environment are not for the local gateway.
  gateway.configure({.health_status = 204});
  // The proxy points at a port where nothing listens. A true result shows the probe went straight
  // to the gateway.
  testsupport::EnvGuard proxy("http_proxy", "http://127.0.0.1:1");
  EXPECT_TRUE(OpenVriskBrain::at(base).is_ready());
}

TEST(CliBrainHealth, NobodyListening) {
  std::uint16_t port;
  {
    fakes::Gateway gateway({}, [](fakes::Gateway::Peer&, const nlohmann::json&) {});
    port = gateway.port();
  }
  EXPECT_FALSE(OpenVriskBrain::local(port).is_ready());
}

}  // namespace ambrel_brain_openvrisk_cli_test
}  // namespace ambrel_brain::openvrisk
