// `virezov serve` run as a process over a temporary home and state folder:
// start-up, what it opens, and its error reports.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/trust.hpp"
#include "fakes/bot_api.hpp"
#include "serve/test_serve.hpp"
#include "support/daemon.hpp"
#include "support/node_client.hpp"
#include "support/testsupport.hpp"

namespace serve_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace serve_testing;
using nlohmann::json;
using testsupport::Installation;

bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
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

}  // namespace serve_test
