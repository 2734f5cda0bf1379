#include "serve/work.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "common/blocking.hpp"
#include "duvovo_zazi/frame/frame.hpp"
#include "support/testsupport.hpp"

namespace serve_work_test {

namespace asio = boost::asio;
using duvovo_zazi::channel::Said;
using common::work::Say;
using common::work::Task;
using duvovo_zazi::queue::Item;
using namespace std::chrono_literals;

struct Executor {
  testsupport::TempDir dir;
  std::shared_ptr<duvovo_zazi::queue::LockedQueue> queue = std::make_shared<duvovo_zazi::queue::LockedQueue>(
      duvovo_zazi::queue::Queue::open(dir / "work"));
  asio::io_context io;
  common::ManualClock clock;
  std::vector<Said> said;
  std::mutex said_lock;

  void push(const std::string& id, const std::string& kind) {
    Item item;
    item.id = id;
    item.kind = kind;
    item.payload = common::json::Json::object();
    queue->push(item, std::chrono::system_clock::now());
  }
  void start(virezov::Handlers handlers, std::chrono::seconds limit = 3600s) {
    auto send = [this](Said s) {
      std::lock_guard g(said_lock);
      said.push_back(std::move(s));
    };
    asio::co_spawn(asio::make_strand(io), virezov::work(queue, send, std::move(handlers), clock, limit),
                   asio::detached);
  }
  // Runs the loop until `pred` holds (bounded by wall time).
  template <class P>
  void until(P pred) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  }
  std::size_t size() { return queue->size(); }
};

TEST(Executor, HeadFirstDoneRemovesNotDoneRetriesUnknownIsDropped) {
  Executor e;
  std::vector<std::string> order;
  int flaky_calls = 0;
  e.push("1", "ok");
  e.push("2", "flaky");
  e.push("3\nнечем обработать: подделка", "ping");
  e.push("4", "throws");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  e.start({
      {"ok",
       [&](const Task& i, const Say& say) {
         order.emplace_back(i.id);
         say("…", false);
         say("готово", true);
         return true;
       }},
      {"flaky",
       [&](const Task& i, const Say&) {
         order.emplace_back(i.id);
         return ++flaky_calls == 3;
       }},
      {"throws", [&](const Task&, const Say&) -> bool { throw std::runtime_error("сломался"); }},
  });
  e.until([&] {
    // A third attempt comes after the pause that followed the second: both are counted by then.
    auto head = e.queue->front();
    return e.queue->size() == 1 && head && head->attempts >= 3;
  });
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "2", "2"}));
  EXPECT_EQ(out, "нечем обработать: ping (3\\nнечем обработать: подделка)\n") << "the id's line break is escaped";
  EXPECT_EQ(err, "") << "a failing handler is retried without a line";
  ASSERT_EQ(e.queue->size(), 1u);
  EXPECT_EQ(e.queue->front()->id, "4");
  // Two failed attempts of "2" and at least two of "4", each followed by a 5 s pause.
  EXPECT_GE(e.clock.slept(), 20s);
  // Only the remaining item's file is left in the queue folder.
  std::size_t files = 0;
  for (auto& f : std::filesystem::directory_iterator(e.dir / "work"))
    if (f.is_regular_file()) ++files;
  EXPECT_EQ(files, 1u);
  std::lock_guard g(e.said_lock);
  EXPECT_EQ(e.said, (std::vector<Said>{{Said::Kind::Part, "1", "…"}, {Said::Kind::Final, "1", "готово"}}));
  // The executor reaches the queue through the pool: nothing of it may come
  // back once the io_context is gone.
  common::wait_blocking();
}

TEST(Executor, AHandlerPastItsLimitIsPutOffAndNotStartedTwice) {
  Executor e;
  e.push("slow", "slow");
  std::atomic<int> calls = 0;
  std::atomic<bool> release = false;
  testing::internal::CaptureStdout();
  e.start({{"slow",
            [&](const Task&, const Say&) {
              ++calls;
              while (!release) std::this_thread::sleep_for(5ms);
              return true;
            }}},
          1s);
  e.until([&] { return e.clock.slept() >= 60s; });
  EXPECT_EQ(calls, 1);  // the later rounds found the first run still going
  auto head = e.queue->front();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->attempts, 1u) << "only the run that timed out is an attempt";
  release = true;
  e.until([&] { return e.size() == 0; });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("задача висит больше часа — откладываю\n")) << out;
  common::wait_blocking();
}

// A delivered payload stays text in the queue and its file; the handler still
// gets its value, the one the frame's text gives, on every attempt.
TEST(Executor, AHandlerGetsTheValueOfADeliveredText) {
  Executor e;
  auto frame = duvovo_zazi::channel::read(
      R"({"frame":"deliver","item":{"id":"t","seq":0,"kind":"echo","class":"durable","queued_at":0,)"
      R"("payload":{"n": [1, 2.5], "text": "при\u0432ет", "n": {"k": true}}}})");
  const auto* deliver = frame.as<duvovo_zazi::channel::Frame::Deliver>();
  ASSERT_NE(deliver, nullptr);
  e.queue->push(deliver->item, std::chrono::system_clock::now());
  std::vector<std::string> seen;
  e.start({{"echo", [&](const Task& t, const Say&) {
              seen.push_back(t.payload.dump());
              return seen.size() == 2;
            }}});
  e.until([&] { return e.size() == 0; });
  EXPECT_EQ(seen, (std::vector<std::string>(2, R"({"n":{"k":true},"text":"привет"})")));
  common::wait_blocking();
}

// A node delivers again as soon as its item is acknowledged: each push finds
// the executor waiting for an empty queue, and its nudge wakes it. Waiting out
// the 500 ms between looks instead would take 8 s for these 16 items (every
// item held in memory meanwhile); a wall-time bound is the only witness of
// that.
TEST(Executor, APushNudgesTheExecutorThatWaitsForTheQueue) {
  Executor e;
  auto nudge = std::make_shared<virezov::Nudge>();
  std::atomic<int> handled = 0;
  asio::co_spawn(asio::make_strand(e.io),
                 virezov::work(
                     e.queue, [](Said) {},
                     {{"next",
                       [&](const Task&, const Say&) {
                         ++handled;
                         return true;
                       }}},
                     common::Clock::system(), 3600s, nudge),
                 asio::detached);
  constexpr int items = 16;
  int pushed = 0;
  const auto started = std::chrono::steady_clock::now();
  e.until([&] {
    if (e.size() != 0 || handled != pushed) return false;
    if (pushed == items) return true;
    e.push(std::to_string(++pushed), "next");
    (*nudge)();
    return false;
  });
  EXPECT_EQ(handled, items);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  common::wait_blocking();
}

}  // namespace serve_work_test
