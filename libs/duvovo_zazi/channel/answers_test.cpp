/*
 * Checks the answer broadcast from outside: send reports whether anyone listens, a receiver sees
 * only later answers, a slow receiver loses only its own oldest ones, and next waits across
 * threads until close ends it.
 */
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "duvovo_zazi/channel/channel.hpp"

namespace duvovo_zazi::channel {
namespace channel_answers_test {

namespace asio = boost::asio;

// A final answer for item i<n> whose text is n, so each value sent can be recognised.
Said final(int n) { return {Said::Kind::Final, fmt::format("i{}", n), std::to_string(n)}; }

TEST(Answers, SendingSucceedsOnlyWhileSomeoneListens) {
  Answers answers;
  EXPECT_FALSE(answers.send(final(0)));
  auto r = answers.subscribe();
  EXPECT_TRUE(answers.send(final(1)));
  r->close();
  EXPECT_FALSE(answers.send(final(2)));
  auto r2 = answers.subscribe();
  EXPECT_TRUE(answers.send(final(3)));
  // Dropping the last handle unsubscribes just as close does, since the receiver's destructor
  // closes it.
  r2.reset();
  EXPECT_FALSE(answers.send(final(4)));
}

TEST(Answers, AReceiverSeesOnlyWhatWasSentAfterItSubscribed) {
  Answers answers;
  auto early = answers.subscribe();
  answers.send(final(1));
  auto late = answers.subscribe();
  answers.send(final(2));
  EXPECT_EQ(*early->try_next(), final(1));
  EXPECT_EQ(*early->try_next(), final(2));
  EXPECT_EQ(*late->try_next(), final(2));
  EXPECT_EQ(late->try_next(), nullptr);
}

TEST(Answers, ALaggingReceiverLosesItsOldestAnswersForItselfAlone) {
  Answers answers;  // room for 256
  auto slow = answers.subscribe();
  auto quick = answers.subscribe();
  std::vector<Said> quick_got;
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(answers.send(final(i)));
    quick_got.push_back(*quick->try_next());
  }
  EXPECT_EQ(quick->lost(), 0u);
  EXPECT_EQ(quick_got.back(), final(299));
  // With room for 256, slow reads nothing while 300 arrive, so it loses 300 − 256 = 44 and still
  // holds 44 to 299.
  EXPECT_EQ(slow->lost(), 44u);
  for (int i = 44; i < 300; ++i) {
    auto s = slow->try_next();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, final(i));
  }
  EXPECT_EQ(slow->try_next(), nullptr);
}

TEST(Answers, NextWaitsForAnotherThreadsSendAndEndsWhenClosed) {
  Answers answers;
  auto r = answers.subscribe();
  asio::io_context io;
  std::vector<Said> got;
  std::promise<void> two;
  bool ended = false;
  // A named lambda: the coroutine reads its captures through it while it runs.
  auto body = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await r->next();
      if (!s) break;
      got.push_back(*s);
      if (got.size() == 2) two.set_value();
    }
    ended = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  std::thread t([&] { io.run(); });
  answers.send(final(1));
  answers.send({Said::Kind::Part, "i2", "часть"});
  // Waits until the coroutine has taken both answers, so the close below wakes a next that is
  // waiting with nothing held.
  two.get_future().wait();
  r->close();  // wakes the waiting `next`, which ends the loop and the io_context's work
  // join returns because the coroutine ended and left the io_context nothing more to run.
  t.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<Said>{final(1), {Said::Kind::Part, "i2", "часть"}}));
}

}  // namespace channel_answers_test
}  // namespace duvovo_zazi::channel
