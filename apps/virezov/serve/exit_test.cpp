// The daemon's exits, run in a child process of the test (they end it).

#include "serve/exit.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "dedivu_duze/components/manifest.hpp"
#include "dedivu_duze/components/manifest_set.hpp"
#include "serve/watchdog.hpp"
#include "support/testsupport.hpp"

namespace serve_exit_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::json::Json;

// A port of 127.0.0.1 that refuses connections: bound a moment ago, then closed.
std::uint16_t refusing_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The watchdog's exit ends the service the supervisor started (and what that
// started) before the process ends with status 1.
TEST(Exit, TheWatchdogsExitEndsTheChildrenFirst) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::TempDir dir;
  const dedivu_duze::process::Launch launch{dir / "state" / "bin", dir / "state", std::nullopt};
  testsupport::EnvGuard keychain("VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string());
  const fs::path pids = dir / "pids";

  auto body = [&] {
    Json m = {{"id", "svc"},
              {"name", "Svc"},
              {"kind", "service"},
              {"start",
               {{"cmd", "/bin/sh"}, {"args", {"-c", "sleep 600 & echo $! >> \"$0\"; echo $$ >> \"$0\"; wait", pids}}}}};
    std::vector<dedivu_duze::manifest::Manifest> ms{dedivu_duze::manifest::parse(m.dump())};
    auto sup = dedivu_duze::supervisor::Supervisor::create(
        dedivu_duze::manifest::ManifestSet::from_manifests(std::move(ms)), {}, launch);
    virezov::end_children_on_exit(sup);
    sup->start("svc");
    // Both pids written: the service runs, with a child of its own.
    auto lines = [&] {
      std::error_code ec;
      if (!fs::exists(pids, ec)) return 0L;
      auto text = testsupport::read_file(pids);
      return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    };
    for (int i = 0; i < 6000 && lines() < 2; ++i) std::this_thread::sleep_for(10ms);
    asio::io_context io;
    common::ManualClock clock;
    asio::co_spawn(io, virezov::watchdog(refusing_port(), clock, [] { virezov::leave(1); }), asio::detached);
    io.run();
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(1), "");

  std::istringstream in(testsupport::read_file(pids));
  std::vector<long> started;
  for (std::string line; std::getline(in, line);) started.push_back(std::stol(line));
  ASSERT_EQ(started.size(), 2u);
  for (long pid : started) EXPECT_FALSE(testsupport::running(pid)) << pid;
}

}  // namespace serve_exit_test
