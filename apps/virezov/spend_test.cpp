// `spend` and `queue` run as processes over fixture ledgers and ticket folders.
#include <ctime>

#include <gtest/gtest.h>

#include "common/unicode.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/fal_queue.hpp"
#include "support/testsupport.hpp"

namespace virezov_spend_test {

using namespace testsupport;
namespace fal = dedivu_duze::fal;
namespace spend = dedivu_duze::spend;
using common::json::Json;
using namespace std::chrono_literals;

// Each test gets a temporary home with the state folder inside it. `command` runs virezov there as
// a child. The guards give code called in-process, such as `book` and `secrets::set`, the same
// time zone and keychain file that the child is handed.
class Reports : public testing::Test {
 protected:
  testsupport::Run command(std::string name, std::map<std::string, std::optional<std::string>> more = {}) {
    std::map<std::string, std::optional<std::string>> env = {{"AMBREL_STATE_DIR", state.string()},
                                                             {"HOME", dir.path().string()},
                                                             {"TZ", "UTC"},
                                                             {"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()},
                                                             {"VIREZOV_KEYCHAIN_MODE", std::nullopt},
                                                             {"AMBREL_FAL_QUEUE", std::nullopt}};
    // Entries of `more` replace the defaults of the same name, which is how a test points
    // AMBREL_FAL_QUEUE at a fake.
    for (auto& [k, v] : more) env[k] = v;
    return run({testsupport::virezov(), std::move(name)}, env);
  }
  // Appends one ledger line straight to the state folder, always with model "m", without going
  // through any command.
  void book(std::int64_t at, spend::Source source, std::string provider, double usd, spend::State st,
            std::optional<std::string> request, std::string note = "") {
    spend::note(spend::Ledger{spend::path(state), common::Clock::system()},
                spend::Entry{at, source, std::move(provider), "m", usd, std::move(note), st, std::move(request)});
  }

  TempDir dir;
  fs::path state = dir / "state";
  EnvGuard tz_env{"TZ", "UTC"};
  EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  EnvGuard mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
};

TEST_F(Reports, SpendPrintsOnlyTheSectionsThatHaveSomething) {
  auto empty = command("spend");
  EXPECT_EQ(empty.status, 0) << empty.err;
  // With an empty ledger, only the two totals are printed, both at zero.
  EXPECT_EQ(empty.out, "за сутки: 0.00 $\nс начала месяца: 0.00 $\n");

  // The command goes by the real clock; so do the dates booked here.
  const std::int64_t now = spend::now(common::Clock::system());
  const std::int64_t start = spend::month_start(common::Clock::system());
  book(now - 10, spend::Source::Images, "fal", 0.5, spend::State::Unknown, "req-a", "кот");
  book(now - 10, spend::Source::Chat, "a-very-long-provider-name", 1.25, spend::State::Confirmed, std::nullopt);
  // Booked ten seconds before this month began: it is outside the month total, but inside the last
  // 24 hours when the month is less than a day old.
  book(start - 10, spend::Source::Video, "fal", 3, spend::State::Unknown, "req-old");  // last month
  // A zero-cost line with no request id still counts as one images use and is listed as "без
  // идентификатора".
  book(now - 5, spend::Source::Images, "fal", 0, spend::State::Unknown, std::nullopt, "без id");
  fal::Ticket t{"req-b", "fal-ai/flux/dev", "http://127.0.0.1:1/s", std::nullopt, spend::Source::Images, "пёс", 0.1,
                now};
  write_file(fal::ticket_path(state, t.request_id), fal::to_text(t));

  // Worked: the day total is 0.50 + 1.25 + 0 = 1.75, or 4.75 once the 3.00 of last month falls
  // inside the last 86400 seconds; the month total stays 1.75.
  const bool old_in_day = start - 10 >= now - 86400;
  auto r = command("spend");
  EXPECT_EQ(r.status, 0) << r.err;
  // The ticket's 0.10 enters no total, the Unknown line of last month is not listed, and the long
  // provider name is printed whole rather than cut to the column.
  EXPECT_EQ(r.out, std::string("за сутки: ") + (old_in_day ? "4.75" : "1.75") +
                       " $\n"
                       "с начала месяца: 1.75 $\n"
                       "\n"
                       "на что:\n"
                       "  chat             1.25 $  (1 раз)\n"
                       "  images           0.50 $  (2 раз)\n"
                       "\n"
                       "кому:\n"
                       "  a-very-long-provider-name 1.25 $\n"
                       "  fal              0.50 $\n"
                       "\n"
                       "исход неизвестен (2 шт., 0.50 $) — эти запросы ушли, а результата никто не получил:\n"
                       "  " +
                       common::unicode::pad_right("req-a", 40) + " 0.50 $  кот\n  " +
                       common::unicode::pad_right("без идентификатора", 40) +
                       " 0.00 $  без id\n"
                       "  Сверьте их со счётом провайдера: пересчитать эту сумму у себя нечем.\n"
                       "\n"
                       "в очереди fal (1 шт.) — их можно досмотреть без повторной оплаты: `virezov queue`\n"
                       "  " +
                       common::unicode::pad_right("req-b", 40) + " fal-ai/flux/dev  пёс\n");
}

// Request ids and result addresses come from the service, model names from
// the settings, notes from whoever booked: their control characters are
// printed escaped, so none of them can break a line or drive the terminal.
TEST_F(Reports, OutsideTextsArePrintedEscaped) {
  // True when the output holds no control character other than newline.
  auto bare = [](const std::string& out) {
    for (unsigned char c : out)
      if (c != '\n' && (c < 0x20 || c == 0x7F)) return false;
    return true;
  };
  const std::int64_t now = spend::now(common::Clock::system());
  book(now - 10, spend::Source::Images, "fal", 0.5, spend::State::Unknown, "req\x1b[2J\nзлой", "кот\r\n\x07пёс");
  // The model is concatenated so that its NUL byte survives; a single literal would end the
  // std::string at it.
  fal::Ticket t{"tk\x1b]0;x\x07",
                std::string("fal-ai/\x1b[31mflux") + '\0' + "/dev\n",
                "http://127.0.0.1:1/s",
                std::nullopt,
                spend::Source::Images,
                "a\tb",
                0.1,
                now};
  write_file(fal::ticket_path(state, t.request_id), fal::to_text(t));
  auto r = command("spend");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bare(r.out)) << r.out;
  using common::unicode::pad_right;
  EXPECT_NE(r.out.find("\n  " + pad_right("req\\u{1b}[2J\\nзлой", 40) + " 0.50 $  кот\\r\\n\\u{7}пёс\n"),
            std::string::npos)
      << r.out;
  // NUL shows as \0 and tab as \t.
  EXPECT_NE(r.out.find("\n  " + pad_right("tk\\u{1b}]0;x\\u{7}", 40) + " fal-ai/\\u{1b}[31mflux\\0/dev\\n  a\\tb\n"),
            std::string::npos)
      << r.out;

  fakes::FalQueue fake;
  t.status_url = fake.endpoint() + "/requests/req-7/status";
  t.result_url = fake.endpoint() + "/requests/req-7";
  // Rewrites the same ticket file, now with status and result addresses on the fake under the
  // request name req-7.
  write_file(fal::ticket_path(state, t.request_id), fal::to_text(t));
  fake.result("req-7", {{200, R"({"video": {"url": "http://files/\u001b[2Jv.mp4"}})"}});
  dedivu_duze::secrets::set(state, "FAL_KEY", "k-1");
  // A run cut off during its POST left a record of a model named as badly.
  write_file(fal::tickets_dir(state) / "1-2-0.отправка",
             fal::to_text(fal::Pending{"m\x1b[2J", spend::Source::Images, "n", 0.25, now}));
  // The record left by the cut-off POST is reported first, with its model escaped like the
  // ticket's id, model and result address.
  auto q = command("queue", {{"AMBREL_FAL_QUEUE", fake.endpoint()}});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out,
            "без идентификатора (m\\u{1b}[2J) — запрос ушёл, а ответа нет: возможно, он оплачен; 0.25 $ записаны в "
            "расходы как исход неизвестен\n"
            "tk\\u{1b}]0;x\\u{7} (fal-ai/\\u{1b}[31mflux\\0/dev\\n) — готово: http://files/\\u{1b}[2Jv.mp4\n");
}

TEST_F(Reports, QueueFetchesWhatAnInterruptedWaitLeft) {
  // No key is stored yet, so an empty queue needs none.
  auto none = command("queue");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "незакрытых запросов нет\n");

  fakes::FalQueue fake;
  fal::Queue q;
  q.state = state;
  q.base = fake.endpoint();
  q.pause = 1ms;
  q.client = dedivu_duze::net::Http{std::nullopt, state / "ambrel.json"}.factory();
  // The first poll meets a 429: the ticket and its paid result stay.
  fake.status("req-1", {{429, R"({"detail":"slow down"})"}, {200, R"({"status":"COMPLETED"})"}});
  fake.result("req-2", {{200, R"({"detail":"blocked"})"}});
  auto t1 = fal::post_priced(q, "k-1", "fal-ai/flux/dev", Json::object(), spend::Source::Images, "a", std::nullopt);
  // The first status poll meets the 429 and `resume` throws, leaving req-1's ticket open.
  EXPECT_THROW(fal::resume(q, "k-1", t1), fal::Error);
  // Posted but never waited for, so its ticket stays open too.
  fal::post_priced(q, "k-1", "m2", Json::object(), spend::Source::Images, "b", 0.1);

  auto no_key = command("queue", {{"AMBREL_FAL_QUEUE", fake.endpoint()}});
  // Without a key the command fails and leaves the tickets alone: the later run still finds both.
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.out, "");
  EXPECT_EQ(no_key.err, "Error: ключ fal не задан\n");

  dedivu_duze::secrets::set(state, "FAL_KEY", "k-1");
  auto r = command("queue", {{"AMBREL_FAL_QUEUE", fake.endpoint()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The listing order of the folder decides the order of the lines.
  std::string done = "req-1 (fal-ai/flux/dev) — готово: " + fake.endpoint() + "/files/req-1.png\n";
  std::string refused = "req-2 (m2) — пока нет: fal ответил 200: \"blocked\"\n";
  EXPECT_TRUE(r.out == done + refused || r.out == refused + done) << r.out;
  // Only the two POSTs made above are counted: `queue` fetches but never submits again.
  EXPECT_EQ(fake.posts(), 2u);
  // Both tickets are closed, the refused one included, and no ledger line is left unresolved.
  EXPECT_TRUE(fal::open_tickets(state).empty());
  EXPECT_TRUE(spend::unresolved(spend::path(state), 0).empty());
  // A run without the fake's address finds nothing left to ask about.
  EXPECT_EQ(command("queue").out, "незакрытых запросов нет\n");
}

// A run cut off during a POST left its pending record, another after its
// ticket and before its ledger line: `queue` books both before it waits.
TEST_F(Reports, QueueBooksWhatRunsCutOffMidSubmissionLeft) {
  fakes::FalQueue fake;
  dedivu_duze::secrets::set(state, "FAL_KEY", "k-1");
  // A record of a POST that got no answer: 0.25 dollars at time 1000.
  const fal::Pending out{"fal-ai/flux/dev", spend::Source::Images, "кот", 0.25, 1000};
  // The ticket has no result address, so the status reply alone must carry the result.
  const fal::Ticket t{
      "req-7", "m", fake.endpoint() + "/requests/req-7/status", std::nullopt, spend::Source::Video, "пёс", 0.5, 1001};
  write_file(fal::tickets_dir(state) / "1000-1-0.отправка", fal::to_text(out));
  write_file(fal::ticket_path(state, t.request_id), fal::to_text(t));
  fake.status("req-7", {{200, R"({"status":"COMPLETED","images":[{"url":"U"}]})"}});

  auto r = command("queue", {{"AMBREL_FAL_QUEUE", fake.endpoint()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "без идентификатора (fal-ai/flux/dev) — запрос ушёл, а ответа нет: возможно, он оплачен; 0.25 $ "
            "записаны в расходы как исход неизвестен\n"
            "req-7 (m) — готово: U\n");
  // Worked: the pending record becomes an Unknown line without a request id, the ticket becomes an
  // Unknown line for req-7, and the fetched result adds a third line.
  auto lines = spend::since(spend::path(state), 0);
  ASSERT_EQ(lines.size(), 3u);
  // Provider "fal", with the pending record's model, time, price and note.
  EXPECT_EQ(lines[0], (spend::Entry{1000, spend::Source::Images, "fal", "fal-ai/flux/dev", 0.25, "кот",
                                    spend::State::Unknown, std::nullopt}));
  EXPECT_EQ(lines[1],
            (spend::Entry{1001, spend::Source::Video, "fal", "m", 0.5, "пёс", spend::State::Unknown, "req-7"}));
  EXPECT_EQ(lines[2].note, "результат получен");
  // The request that may have been paid stays open for `spend` to show.
  EXPECT_EQ(spend::unresolved(spend::path(state), 0), std::vector<spend::Entry>{lines[0]});
  EXPECT_EQ(command("queue").out, "незакрытых запросов нет\n");
  // A second run books nothing again.
  EXPECT_EQ(spend::since(spend::path(state), 0).size(), 3u);
}

}  // namespace virezov_spend_test
