/*
 * Tests the watchdog on a manual clock: `Dog` spawns it on an io_context and steps that loop until
 * the clock has slept a given total or `restart` has fired. One test keeps a listener open and
 * expects silence; the other drops it after two passed checks and expects three misses and a
 * restart.
 */
#include "serve/watchdog.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/clock.hpp"

namespace serve_watchdog_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Dog {
  asio::io_context io;
  common::ManualClock clock;
  bool restarted = false;

  void start(std::uint16_t port) {
    asio::co_spawn(io, virezov::watchdog(port, clock, [this] { restarted = true; }), asio::detached);
  }
  // Runs until the watchdog has slept `total` (or ended).
  void until(common::Clock::Duration total) {
    // run_one returns 0 once no work is left, which also ends the loop when the watchdog has
    // returned.
    while (clock.slept() < total && !restarted && io.run_one()) {
    }
  }
};

TEST(Watchdog, ListenerThatAcceptsPassesEveryCheck) {
  Dog r;
  // Port 0 lets the system pick a free port.
  asio::ip::tcp::acceptor listener(r.io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  testing::internal::CaptureStdout();
  r.start(listener.local_endpoint().port());
  r.until(10min);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(r.restarted);
}

TEST(Watchdog, ThreeMissesAfterTwoPassedChecksRestart) {
  Dog r;
  auto listener = std::make_unique<asio::ip::tcp::acceptor>(
      r.io, asio::ip::tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"), 0});
  testing::internal::CaptureStdout();
  r.start(listener->local_endpoint().port());
  r.until(180s);  // two checks passed; the third comes after this sleep
  listener.reset();
  // A refused connection is a miss at once, not after the 10 s limit.
  auto start = std::chrono::steady_clock::now();
  r.io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "сторож: мозг не принимает соединения (1 из 3)\n"
            "сторож: мозг не принимает соединения (2 из 3)\n"
            "сторож: мозг не принимает соединения (3 из 3)\n"
            "сторож: перезапускаюсь, приём соединений встал\n");
  EXPECT_TRUE(r.restarted);
  // Five sleeps of 60 s: two passed checks, then three misses.
  EXPECT_EQ(r.clock.slept(), 300s);
}

}  // namespace serve_watchdog_test
