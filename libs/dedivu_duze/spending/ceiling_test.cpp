/*
 * Tests the per-task spending ceiling. A task guard with a money cap and a call cap makes the
 * ceiling check refuse any price that would pass either cap, and only prices that passed are
 * charged. The ceiling belongs to the current thread, and a nested guard gives back the outer
 * counters. A file reservation makes processes wait for one another through a lock file, which is
 * let go on release and on refusal. Each case runs check, charge, then snapshot, and compares the
 * snapshot after every step.
 */
#include "dedivu_duze/spending/ceiling.hpp"

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/child.hpp"
#include "common/fd.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "support/testsupport.hpp"

namespace spending_ceiling_test {

using namespace testsupport;
namespace spend = dedivu_duze::spend;
using spend::Задача;
using spend::Потолок;

// The money text for `name`, as the refusal says it.
std::string money(const std::string& name, const char* spent, const char* max, const char* price) {
  return name + ": задача уже стоила " + spent + " $ при потолке " + max + " $, и этот запрос добавил бы ещё " + price +
         " $";
}

// The refusal when the calls made have reached the call cap. In every case below, `n` equals that
// cap.
std::string calls(const std::string& name, int n) {
  return name + ": уже сделано " + std::to_string(n) +
         " обращений к моделям — это потолок задачи. Похоже на повтор по кругу, а не на работу";
}

TEST(Ceiling, RefusesPastEitherLimitAndChargesOnlyWhatPassed) {
  struct Step {
    double price;
    std::optional<std::string> refusal;
  };
  struct Case {
    const char* what;
    double max_usd;
    std::uint64_t max_calls;
    std::vector<Step> steps;
  };
  const std::string t = "работа 7";
  // Second case, traced: 1.90 passes. 1.90+0.15=2.05 is refused. 0.10 lands exactly on 2.00 and
  // passes. A zero price still passes and counts as a call. Then one cent is refused on money. The
  // third case's four prices add up to 2.00, and the fourth shows a zero-money cap still lets a
  // free call through.
  const Case cases[] = {
      {"the 7th call of six, money left",
       2.0,
       6,
       {{0.01, {}}, {0.01, {}}, {0.01, {}}, {0.01, {}}, {0.01, {}}, {0.01, {}}, {0.01, calls(t, 6)}}},
      {"money over the limit, then a price that lands on it",
       2.0,
       6,
       {{1.90, {}},
        {0.15, money(t, "1.90", "2.00", "0.15")},
        {0.10, {}},
        {0.0, {}},
        {0.01, money(t, "2.00", "2.00", "0.01")}}},
      {"decimal prices that add up to the limit exactly",
       2.0,
       6,
       {{0.56, {}}, {0.28, {}}, {0.56, {}}, {0.60, {}}, {0.01, money(t, "2.00", "2.00", "0.01")}}},
      {"the call limit is tested before the money", 0.0, 1, {{0.0, {}}, {5.0, calls(t, 1)}}},
      {"no calls at all", 100.0, 0, {{0.0, calls(t, 0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto task = Задача::начать(t, c.max_usd, c.max_calls);
    // Fields in order: task name, money cap, call cap, money spent, calls made.
    Потолок expected{t, c.max_usd, c.max_calls, 0, 0};
    for (const auto& step : c.steps) {
      EXPECT_EQ(spend::потолок_задачи(step.price), step.refusal) << step.price;
      if (!step.refusal) {
        spend::списать(step.price);
        // Added in charge order, so the exact comparison with the guard's own sum below holds.
        expected.spent += step.price;
        ++expected.calls;
      }
      EXPECT_EQ(spend::текущий_потолок(), expected);  // a refused check changes no counter
    }
  }
  // Each case's guard ended with its iteration, so no ceiling is left on this thread.
  EXPECT_EQ(spend::текущий_потолок(), std::nullopt);
}

TEST(Ceiling, NestedTasksGiveBackTheOuterCountersAndOtherThreadsAreFree) {
  EXPECT_EQ(spend::потрачено(), 0);
  EXPECT_EQ(spend::потолок_задачи(1e9), std::nullopt);  // no task: never refused

  auto outer = Задача::начать("съёмка", 3.0, 10);
  spend::списать(0.5);
  {
    auto inner = Задача::начать("кастинг", 1.0, 2);
    // The inner task counts from zero; the outer 0.5 is not part of it.
    EXPECT_EQ(spend::потрачено(), 0);
    spend::списать(1.0);
    // At its 1.00 cap the inner task refuses even one cent, and the message names the inner task.
    EXPECT_EQ(spend::потолок_задачи(0.01), money("кастинг", "1.00", "1.00", "0.01"));

    // Another thread has no ceiling, whatever this one's says.
    common::ErrorText there = "unset";
    std::optional<Потолок> there_ceiling;
    // `there` starts non-empty, so the nullopt checks prove the thread actually wrote its answer.
    std::thread([&] {
      there = spend::потолок_задачи(1e9);
      there_ceiling = spend::текущий_потолок();
    }).join();
    EXPECT_EQ(there, std::nullopt);
    EXPECT_EQ(there_ceiling, std::nullopt);

    Задача moved = std::move(inner);  // a moved guard restores once, when the last holder ends
  }
  // The inner 1.0 charge is not carried into the outer task. The outer keeps 0.5 spent and 1 call.
  EXPECT_EQ(spend::текущий_потолок(), (Потолок{"съёмка", 3.0, 10, 0.5, 1}));
}

class Reservation : public ::testing::Test {
 protected:
  TempDir dir;
  // The parent folder does not exist yet, so taking a reservation has to create it.
  fs::path state = dir / "нет" / "state";
  common::ManualClock clock;

  // True when nobody holds the lock file now.
  bool free_now() {
    // An open that fails (no lock file) counts as not free. A lock taken here is released when `f`
    // closes.
    common::Fd f = common::Fd::open(spend::lock_path(state), O_RDWR);
    return f && ::flock(f.get(), LOCK_EX | LOCK_NB) == 0;
  }
};

TEST_F(Reservation, PostedChargesUnderTheReservationAndARefusalLetsGo) {
  auto task = Задача::начать("работа 3", 0.30, 6);
  {
    spend::Бронь held = spend::бронь(state, 0.25);  // creates the missing state folder
    EXPECT_FALSE(free_now());
    // Charged while the reservation is held. This is the one call the snapshot below counts.
    spend::posted(spend::Ledger{spend::path(state), clock}, spend::Source::Images, "fal", "fal-ai/flux/schnell",
                  "req-1", "", 0.25);
  }
  EXPECT_TRUE(free_now());
  EXPECT_EQ(spend::текущий_потолок(), (Потолок{"работа 3", 0.30, 6, 0.25, 1}));
  ASSERT_EQ(spend::since(spend::path(state), 0).size(), 1u);
  EXPECT_EQ(spend::since(spend::path(state), 0)[0].request, "req-1");
  // The lock file stays empty; the charged line goes to the ledger path, not here.
  EXPECT_EQ(fs::file_size(spend::lock_path(state)), 0u);

  try {
    // 0.25+0.10=0.35 passes the 0.30 cap, so the reservation is refused. The lock is let go and
    // nothing is charged.
    auto held = spend::бронь(state, 0.10);
    ADD_FAILURE() << "over the ceiling";
  } catch (const spend::Отказ& e) {
    EXPECT_EQ(e.what(), money("работа 3", "0.25", "0.30", "0.10"));
  }
  EXPECT_TRUE(free_now());
  EXPECT_EQ(spend::текущий_потолок(), (Потолок{"работа 3", 0.30, 6, 0.25, 1}));
  // Releasing the reservation leaves the lock file in place.
  EXPECT_TRUE(fs::exists(spend::lock_path(state)));
}

TEST_F(Reservation, ALockFileThatCannotBeOpenedIsARefusal) {
  write_file(dir / "файл", "");
  try {
    // The state path is a regular file, so the lock under it cannot be opened. That must surface
    // as a refusal.
    auto held = spend::бронь(dir / "файл", 0);
    ADD_FAILURE() << "a file in place of the state folder";
  } catch (const spend::Отказ& e) {
    EXPECT_EQ(std::string(e.what()), "журнал трат не открылся для брони: Not a directory");
  }
}

// One line from a pipe; empty at its end.
std::string read_line(int fd) {
  std::string line;
  common::io::read_line(fd, line);
  return line;
}

TEST_F(Reservation, ASecondProcessWaitsUntilTheFirstLetsGo) {
  // The helper takes a 0.5 reservation, prints "held", and lets go once its stdin closes.
  auto holder = [&] {
    common::child::Command cmd;
    cmd.program = VIREZOV_BINARY_DIR "/tests/spend_lock_holder";
    cmd.args = {state.string(), "0.5"};
    cmd.in = common::child::Stdio::Pipe;
    cmd.out = common::child::Stdio::Pipe;
    return common::child::spawn(cmd);
  };
  auto first = holder();
  auto first_in = first.take_stdin();
  auto first_out = first.take_stdout();
  // Waiting for "held" makes sure the first process owns the lock before the second starts.
  ASSERT_EQ(read_line(first_out.get()), "held");
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_EQ(fs::status(spend::lock_path(state)).type(), fs::file_type::regular);

  auto second = holder();
  auto second_in = second.take_stdin();
  auto second_out = second.take_stdout();
  // The second process must be seen blocked in flock, waiting rather than failing.
  ASSERT_TRUE(eventually([&] { return blocked_on_flock(second.pid()); }));

  first_in.reset();  // let go
  EXPECT_TRUE(first.wait().success());
  // The second process reports "held" only after the first has exited.
  EXPECT_EQ(read_line(second_out.get()), "held");
  second_in.reset();
  EXPECT_TRUE(second.wait().success());
  EXPECT_TRUE(free_now());
}

}  // namespace spending_ceiling_test
