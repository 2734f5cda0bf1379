// Paid requests kept in ticket files, against the fake fal queue: what a
// ticket holds, when a request is taken up instead of paid again, and a
// runner killed mid-wait with `virezov queue` run before the next one.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/fal_queue.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace shoot_tickets_test {

using namespace zizada_vazuvora;
using namespace testsupport;
namespace fal = dedivu_duze::fal;
namespace spend = dedivu_duze::spend;
using common::json::Json;
using fakes::Reply;
using namespace std::chrono_literals;

constexpr const char* kModel = "fal-ai/bytedance/seedream/v4/text-to-image";

class Tickets : public dedivu_duze::testing::KeychainTest {
 protected:
  fal::Ticket put(const std::string& model, const std::string& prompt) {
    return shoot::поставить(q, "k-1", model, Json{{"prompt", prompt}}, "кадр 1", std::nullopt, ticket);
  }
  std::string expected_text(const std::string& id, const std::string& model, const std::string& prompt) {
    const std::string base = fake.endpoint() + "/requests/" + id;
    return id + "\n" + shoot::отпечаток(model, Json{{"prompt", prompt}}) + "\n" + R"({"result_url":")" + base +
           R"(","status_url":")" + base + R"(/status"})";
  }
  // The test helper as a second runner process: `поставить`, and `забрать`
  // when `wait`.
  common::child::Command runner(const std::string& prompt, bool wait) {
    return runner(state, ticket, prompt, wait ? "wait" : "");
  }
  // The same of another state folder and ticket file; `then` "wait" or "die:STEP".
  common::child::Command runner(const fs::path& st, const fs::path& file, const std::string& prompt,
                                const std::string& then) {
    common::child::Command cmd;
    cmd.program = VIREZOV_BINARY_DIR "/tests/reel_helper";
    cmd.args = {"ticket", st.string(), fake.endpoint(), file.string(), kModel, prompt};
    if (!then.empty()) cmd.args.push_back(then);
    cmd.env = {{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()}};
    cmd.out = common::child::Stdio::Pipe;
    cmd.err = common::child::Stdio::Pipe;
    return cmd;
  }
  // `virezov queue` of the state folder `st`.
  testsupport::Run collect(const fs::path& st) {
    dedivu_duze::secrets::set(st, "FAL_KEY", "k-1");
    return run({virezov(), "queue"}, {{"AMBREL_STATE_DIR", st.string()},
                                      {"HOME", dir.path().string()},
                                      {"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()},
                                      {"AMBREL_FAL_QUEUE", fake.endpoint()}});
  }
  std::vector<spend::Entry> ledger(const fs::path& st) { return spend::since(spend::path(st), 0); }
  std::vector<spend::Entry> ledger() { return ledger(state); }
  // A waiting runner after one before it paid for req-1 under the ticket:
  // it takes the request up and fetches `url` without paying again, the
  // ledger holds the submission and its outcome once each, and the ticket goes.
  void expect_taken_up(const std::string& url) {
    auto next = common::child::run(runner("кот", true));
    EXPECT_TRUE(next.exit.success()) << next.out << next.err;
    EXPECT_EQ(next.out, "кадр 1: досматриваю оплаченный запрос req-1\nreq-1\n" + url + "\n");
    EXPECT_EQ(fake.posts(), 1u);
    EXPECT_FALSE(fs::exists(ticket));
    std::size_t submissions = 0, outcomes = 0;
    for (const auto& e : ledger()) (e.state == spend::State::Unknown ? submissions : outcomes) += 1;
    EXPECT_EQ(submissions, 1u);
    EXPECT_EQ(outcomes, 1u);
  }

  fakes::FalQueue fake;
  fal::Queue q = fal_reach(fake, http, state);
  fs::path ticket = dir / "data/video/кот/опоры/01-в1.запрос";
};

TEST_F(Tickets, ASubmissionIsRecordedAndANewProcessTakesItUp) {
  auto t = put(kModel, "кот на крыше");
  EXPECT_EQ(t.request_id, "req-1");
  EXPECT_EQ(read_file(ticket), expected_text("req-1", kModel, "кот на крыше"));
  // Booked as the reel pipeline's spending.
  ASSERT_EQ(ledger().size(), 1u);
  EXPECT_EQ(ledger()[0].source, spend::Source::Video);

  auto again = common::child::run(runner("кот на крыше", false));
  EXPECT_TRUE(again.exit.success()) << again.out << again.err;
  EXPECT_EQ(again.out, "кадр 1: досматриваю оплаченный запрос req-1\nreq-1\n");
  EXPECT_EQ(fake.posts(), 1u);
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(Tickets, AnotherRequestUnderTheSameTicketIsPaidAnew) {
  put(kModel, "кот");
  const struct {
    const char* why;
    std::string model, prompt, id;
  } cases[] = {
      {"a corrected prompt", kModel, "кот в шляпе", "req-2"},
      {"another model", "fal-ai/bytedance/seedream/v4/edit", "кот в шляпе", "req-3"},
      {"the same request again", "fal-ai/bytedance/seedream/v4/edit", "кот в шляпе", "req-3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(put(c.model, c.prompt).request_id, c.id) << c.why;
    EXPECT_EQ(read_file(ticket), expected_text(c.id, c.model, c.prompt)) << c.why;
  }
  EXPECT_EQ(fake.posts(), 3u);
}

TEST_F(Tickets, AnIdOnlyTicketIsTakenUpByIdAndModel) {
  auto paid = fal::post_priced(q, "k-1", kModel, Json{{"prompt", "кот"}}, spend::Source::Video, "кадр 1", 0.03);
  write_file(ticket, " " + paid.request_id + "\n");
  EXPECT_EQ(put(kModel, "что угодно"), paid);
  EXPECT_EQ(fake.posts(), 1u);
  // Of another model it is not.
  EXPECT_EQ(put("fal-ai/bytedance/seedream/v4/edit", "кот").request_id, "req-2");
  EXPECT_EQ(fake.posts(), 2u);
}

// A fetched result is paid for: until the caller's state records it and lets
// the ticket go, a run that ends (kill -9 before the save) leaves the request
// to the next run, which takes it up instead of paying again.
TEST_F(Tickets, FetchingKeepsTheTicketUntilItIsLetGo) {
  fake.status("req-1", {{429, R"({"detail":"slow down"})"}, {200, R"({"status":"COMPLETED"})"}});
  auto t = put(kModel, "кот");
  EXPECT_THROW(shoot::забрать(q, "k-1", t, ticket), fal::Error);
  EXPECT_TRUE(fs::exists(ticket));

  const std::string url = fake.endpoint() + "/files/req-1.png";
  auto resumed = put(kModel, "кот");
  EXPECT_EQ(fake.posts(), 1u);
  EXPECT_EQ(shoot::забрать(q, "k-1", resumed, ticket), url);
  EXPECT_TRUE(fs::exists(ticket));

  // The run ended before its save: the next one gets the same result unpaid.
  {
    SCOPED_TRACE("the next run");
    expect_taken_up(url);
  }

  // A refusal is final: the ticket goes, and the next run asks anew.
  fake.result("req-2", {{200, R"({"detail":"blocked"})"}});
  auto refused = put(kModel, "кот");
  EXPECT_THROW(shoot::забрать(q, "k-1", refused, ticket), fal::Error);
  EXPECT_FALSE(fs::exists(ticket));
  EXPECT_EQ(put(kModel, "кот").request_id, "req-3");
}

TEST_F(Tickets, ARefusedSubmissionWritesNothing) {
  auto task = spend::Задача::начать("съёмка", 10, 0);
  try {
    put(kModel, "кот");
    ADD_FAILURE() << "submitted over the ceiling";
  } catch (const video::Error& e) {
    EXPECT_EQ(e.kind(), video::Error::Kind::Fal);
    EXPECT_EQ(e.fal_error()->kind(), fal::Error::Kind::OverBudget);
  }
  EXPECT_FALSE(fs::exists(ticket));
  EXPECT_EQ(fake.posts(), 0u);
}

// `virezov queue` collects every stored fal ticket, a waiting runner's too;
// the next runner takes the request up from its ticket file all the same.
TEST_F(Tickets, ARequestFetchedByQueueMeanwhileIsNeitherPaidNorBookedTwice) {
  fake.status("req-1", {{200, R"({"status":"IN_PROGRESS"})"}});
  {
    auto first = common::child::spawn(runner("кот", true));
    ASSERT_TRUE(fake.requested("/requests/req-1/status"));
    first.kill();
  }
  ASSERT_TRUE(fs::exists(ticket));
  fake.status("req-1", {{200, R"({"status":"COMPLETED"})"}});

  auto collected = collect(state);
  const std::string url = fake.endpoint() + "/files/req-1.png";
  EXPECT_EQ(collected.out, std::string("req-1 (") + kModel + ") — готово: " + url + "\n") << collected.err;
  EXPECT_TRUE(fal::open_tickets(state).empty());

  SCOPED_TRACE("the next runner");
  expect_taken_up(url);
}

// A runner killed at each step of its submission after the request id came
// back (the fal client's record holds the reply; the ticket file is written;
// the record has the ticket's name; the request is booked), with or without
// `virezov queue` collecting what it left: the next runner takes the request
// up, nothing is paid twice and every line is booked once.
TEST_F(Tickets, ARunnerKilledAfterTheAnswerLeavesTheRequestToTheNext) {
  int n = 0;
  for (std::string step : {"answered", "keyed", "ticket", "booked"})
    for (bool queue : {false, true}) {
      SCOPED_TRACE(step + (queue ? ", then virezov queue" : ""));
      const fs::path st = dir / ("state-" + std::to_string(++n));
      const fs::path file = dir / ("data-" + std::to_string(n)) / "опоры/01-в1.запрос";
      fs::create_directories(file.parent_path());  // as the stage makes it before submitting
      const std::size_t posts = fake.posts();
      const std::string id = "req-" + std::to_string(posts + 1);
      const std::string url = fake.endpoint() + "/files/" + id + ".png";

      auto killed = common::child::run(runner(st, file, "кот", "die:" + step));
      ASSERT_EQ(killed.exit.signal, SIGKILL) << killed.exit.describe() << killed.out << killed.err;
      ASSERT_EQ(fake.posts(), posts + 1);
      // Killed before the ticket file or after it, as the step says.
      EXPECT_EQ(fs::exists(file), step != "answered");

      if (queue) {
        auto collected = collect(st);
        EXPECT_EQ(collected.out, id + " (" + kModel + ") — готово: " + url + "\n") << collected.err;
      }
      auto next = common::child::run(runner(st, file, "кот", "wait"));
      EXPECT_TRUE(next.exit.success()) << next.out << next.err;
      EXPECT_EQ(next.out, "кадр 1: досматриваю оплаченный запрос " + id + "\n" + id + "\n" + url + "\n");
      EXPECT_EQ(fake.posts(), posts + 1);

      std::vector<std::pair<spend::State, std::optional<std::string>>> lines;
      for (const auto& e : ledger(st)) lines.emplace_back(e.state, e.request);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], std::pair(spend::State::Unknown, std::optional(id)));
      EXPECT_NE(lines[1].first, spend::State::Unknown);
      EXPECT_EQ(lines[1].second, id);
      EXPECT_TRUE(common::files::entries(fal::tickets_dir(st)).empty());
      EXPECT_FALSE(fs::exists(file));
    }
}

}  // namespace shoot_tickets_test
