// The pairing listener against an independent node written in Python.
#include "duvovo_zazi/handshake.hpp"

#include <poll.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/tcp.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::handshake {
namespace duvovo_zazi_handshake_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pair::Device;
using pair::Host;
using pair::PairError;
using pair::Role;

const std::string peer = std::string(VIREZOV_SOURCE_DIR) + "/libs/duvovo_zazi/testdata/pair_node.py";

// One run of `accept` on 127.0.0.1 with a port of its own, served by a thread.
struct Listener {
  asio::io_context io;
  std::promise<Device> result;
  std::thread thread;
  std::uint16_t port = 0;
  Device own{"Мак", Bytes32{42}, Role::Brain};
  std::string code;

  explicit Listener(std::chrono::steady_clock::duration validity = 300s,
                    std::chrono::steady_clock::duration per_connection = exchange_limit, bool listening = true) {
    Host host = Host::open_for(own, std::chrono::steady_clock::now(), validity);
    code = host.code().digits();
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    if (!listening) acceptor.close();  // every accept fails at once
    asio::co_spawn(io, accept(std::move(acceptor), std::move(host), per_connection),
                   [this](std::exception_ptr e, Device d) {
                     if (e) result.set_exception(e);
                     else result.set_value(std::move(d));
                   });
    thread = std::thread([this] { io.run(); });
  }
  ~Listener() {
    io.stop();
    thread.join();
  }

  // Runs the node's steps; one parsed JSON line per step.
  std::vector<common::json::Json> node(const std::string& steps) {
    auto run = testsupport::run({"/usr/bin/python3", peer, "host", std::to_string(port), code, steps});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<common::json::Json> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(common::json::Json::parse(run.out.substr(at, nl - at)));
    return lines;
  }

  Device outcome() {
    auto f = result.get_future();
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the listener did not finish");
    return f.get();
  }
};

PairError::Kind failure(Listener& l) {
  try {
    l.outcome();
  } catch (const PairError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no pairing error";
  return PairError::Kind::BadFormat;
}

TEST(PairingListener, PairsAfterFailedConnectionsThatCostNoAttempt) {
  Listener l;
  // Four wrong codes spend four attempts; the connections that never send a
  // valid Hello spend none, so the fifth attempt is still there.
  auto steps = l.node(R"([{"mode":"close"},{"mode":"binary"},{"mode":"text"},
    {"code":"wrong"},{"code":"wrong"},{"code":"wrong"},{"code":"wrong"},{"mode":"ping"}])");
  ASSERT_EQ(steps.size(), 8u);
  for (int i : {0, 1, 2}) EXPECT_FALSE(steps[i].contains("error")) << steps[i];
  EXPECT_EQ(steps[2]["dropped"], "no close frame");
  for (int i : {3, 4, 5, 6}) {
    EXPECT_EQ(steps[i]["brain_tag_ok"], false) << steps[i];
    EXPECT_EQ(steps[i]["dropped"], "no close frame") << steps[i];
  }
  const auto& last = steps[7];
  EXPECT_EQ(last["brain_tag_ok"], true) << last;
  EXPECT_EQ(last["brain"]["name"], "Мак");
  EXPECT_EQ(last["brain"]["key"], common::to_hex(as_chars(l.own.key)));
  EXPECT_EQ(last["brain"]["role"], "brain");

  Device node = l.outcome();
  EXPECT_EQ(node.name, "ПК в кухне");
  EXPECT_EQ(node.role, Role::Node);
  EXPECT_EQ(common::to_hex(as_chars(node.key)), last["node"]["key"]);
}

TEST(PairingListener, FiveSpentAttemptsExhaustTheCode) {
  Listener l;
  auto steps = l.node(R"([{"code":"wrong"},{"role":"brain"},{"mode":"short"},{"code":"wrong"},{"code":"wrong"},
    {"code":"right"}])");
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[1]["brain_tag_ok"], true);  // the right code, but a node that claims to be a brain
  EXPECT_EQ(steps[2]["dropped"], "before answering");
  EXPECT_EQ(steps[5]["dropped"], "before answering");
  EXPECT_EQ(failure(l), PairError::Kind::Exhausted);
}

TEST(PairingListener, DropsASilentPeerWithoutSpendingTheCode) {
  Listener l(300s, 1s);
  auto steps = l.node(R"([{"mode":"silent"},{"code":"right"}])");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_GE(steps[0]["dropped_after"].get<double>(), 0.9) << steps[0];
  EXPECT_LT(steps[0]["dropped_after"].get<double>(), 10) << steps[0];
  EXPECT_EQ(steps[1]["brain_tag_ok"], true);
  EXPECT_EQ(l.outcome().name, "ПК в кухне");
}

// Silent connections held on the pairing port delay nobody: the connections
// are served side by side, the oldest giving way to newcomers, and a node
// pairs at once. When it has, the silent ones are dropped.
TEST(PairingListener, SilentConnectionsDelayNobody) {
  Listener l;
  std::vector<common::Fd> silent;
  for (int i = 0; i < 20; ++i) {
    auto c = common::tcp::connect("127.0.0.1", std::to_string(l.port), std::chrono::steady_clock::now() + 5s);
    ASSERT_EQ(c.outcome, common::tcp::Connected::Outcome::Connected) << c.error;
    silent.push_back(std::move(c.fd));
  }
  auto began = std::chrono::steady_clock::now();
  auto steps = l.node(R"([{"code":"right"}])");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["brain_tag_ok"], true) << steps[0];
  EXPECT_EQ(l.outcome().name, "ПК в кухне");
  EXPECT_LT(took, 2s);
  ::testing::Test::RecordProperty(
      "paired_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // Every silent connection ends: cut to make room, or dropped once paired.
  std::vector<pollfd> fds;
  for (const auto& fd : silent) fds.push_back({fd.get(), POLLIN, 0});
  std::size_t ended = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       ended < fds.size() && std::chrono::steady_clock::now() < until;) {
    ::poll(fds.data(), fds.size(), 100);
    ended = static_cast<std::size_t>(
        std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
  }
  EXPECT_EQ(ended, silent.size());
}

TEST(PairingListener, AFailedAcceptIsTheSystemsErrorAtOnce) {
  Listener l(300s, exchange_limit, false);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(l.outcome(), boost::system::system_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not the code's expiry";
}

TEST(PairingListener, ExpiresWhenNoNodeComes) {
  Listener l(300ms);
  EXPECT_EQ(failure(l), PairError::Kind::Expired);
}

}  // namespace duvovo_zazi_handshake_test
}  // namespace duvovo_zazi::handshake
