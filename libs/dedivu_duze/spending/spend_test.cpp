/*
 * Tests the spending ledger end to end. Writers (`spent`, `posted`, `resolved`) append JSON lines
 * through a `Ledger` bound to a file and a manual clock. Readers (`since`, `each`, `unresolved`,
 * `LedgerTail`) parse those lines back and skip any line that breaks the strict line rules. Totals
 * come two ways, as lists (`sum`, `by_source`, `by_provider`) and streamed through a `Tally`, and
 * several tests require both to agree. `month_start` is checked under different `TZ` values,
 * heap-size checks skip unless `HeapPeak` is available, and one test forks processes that append
 * at the same time.
 */
#include "dedivu_duze/spending/spend.hpp"

#include <cmath>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/heap_peak.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::spend {
namespace spending_spend_test {

using testsupport::EnvGuard;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets a fresh temporary folder whose `state` subfolder does not exist yet. Members are
// initialised in declaration order, so `file` and `clock` are ready before `ledger` is built from
// them.
class LedgerFile : public ::testing::Test {
 protected:
  TempDir dir;
  // `path` maps the state folder to the ledger file; the first test checks the name it gives.
  std::filesystem::path file = path(dir.path() / "state");
  // Starts at 1709269200 s after the epoch; tests advance it to give each written line its own
  // stamp.
  common::ManualClock clock{common::Clock::Wall{} + std::chrono::seconds(1709269200)};
  Ledger ledger{file, clock};

  // Replaces the whole ledger with `text`, creating the state folder first so the write has
  // somewhere to go.
  void write(const std::string& text) {
    std::filesystem::create_directories(dir.path() / "state");
    testsupport::write_file(file, text);
  }
};

// A clock fixed at `seconds` after the epoch, for functions that take a clock rather than a time;
// negative values lie before the epoch.
common::ManualClock at(std::int64_t seconds) {
  return common::ManualClock(common::Clock::Wall{} + std::chrono::seconds(seconds));
}

TEST_F(LedgerFile, WritersAppendCompactLinesInKeyOrderAndCreateTheFolder) {
  // Three writes 5 s apart: a confirmed charge, a submission whose outcome is not yet known, and a
  // zero-amount outcome for the same request id.
  spent(ledger, Source::Chat, "anthropic", "claude-x", "", 0.25);
  clock.advance(std::chrono::seconds(5));
  posted(ledger, Source::Images, "fal", "fal-ai/flux", "req-1", "картинка", 0.05);
  clock.advance(std::chrono::seconds(5));
  resolved(ledger, Source::Images, "fal", "fal-ai/flux", "req-1", "результат получен");

  auto text = testsupport::read_file(file);
  EXPECT_EQ(file, dir.path() / "state" / "расходы.jsonl");
  auto entries = since(file, 0);
  ASSERT_EQ(entries.size(), 3u);
  // The file is exactly the three lines, each ended by one "\n".
  std::string lines;
  for (const auto& e : entries) lines += to_line(e) + "\n";
  EXPECT_EQ(text, lines);
  // Each line is stamped by the clock it was written with.
  std::vector<std::int64_t> stamps;
  // `std::exchange` collects each stamp and sets it to 7, so the expected lines below do not
  // depend on the clock.
  for (auto& e : entries) stamps.push_back(std::exchange(e.at, 7));
  EXPECT_THAT(stamps, ElementsAre(1709269200, 1709269205, 1709269210));
  // Keys come in a fixed order; an empty request id is written as null, while an empty note stays
  // an empty string.
  EXPECT_EQ(to_line(entries[0]),
            R"({"at":7,"source":"chat","provider":"anthropic","model":"claude-x","usd":0.25,"note":"",)"
            R"("state":"confirmed","request":null})");
  EXPECT_EQ(to_line(entries[1]),
            R"({"at":7,"source":"images","provider":"fal","model":"fal-ai/flux","usd":0.05,"note":"картинка",)"
            R"("state":"unknown","request":"req-1"})");
  EXPECT_EQ(to_line(entries[2]), R"({"at":7,"source":"images","provider":"fal","model":"fal-ai/flux","usd":0.0,)"
                                 R"("note":"результат получен","state":"confirmed","request":"req-1"})");
}

TEST_F(LedgerFile, EmptyOrMissingLedgerReadsAsNothing) {
  // The first pass runs with no file and no folder at all, the second with an empty file. Both
  // must read as no entries, a zero sum and an empty JSON list of totals.
  for (bool exists : {false, true}) {
    if (exists) write("");
    auto entries = since(file, 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(sum(entries), 0);
    EXPECT_TRUE(by_source(entries).empty());
    EXPECT_TRUE(by_provider(entries).empty());
    EXPECT_TRUE(unresolved(file, 0).empty());
    EXPECT_EQ(common::json::compact(to_json(by_source(entries))), "[]");
  }
}

// Each case is one line between two good ones; the good ones always survive.
TEST_F(LedgerFile, LinesReadOrSkippedByTheirContent) {
  struct Case {
    std::string line;
    std::optional<Entry> read;
  };
  // `base` lacks only `usd`, so each case below adds one field to it or breaks one.
  const std::string base = R"("at":5,"source":"text","provider":"openai","model":"m")";
  // What `base` plus `"usd":1.5` reads as: absent note, state and request default to an empty
  // note, confirmed and no id.
  Entry defaults{5, Source::Text, "openai", "m", 1.5, "", State::Confirmed, std::nullopt};
  auto with = [&](auto change) {
    Entry e = defaults;
    change(e);
    return e;
  };
  // Accepted: optional keys, unknown extra keys, a whole-number amount, and trailing spaces with a
  // carriage return. Rejected: a missing required key, an unknown source or state, an amount that
  // is a string or null, a fractional time, a numeric request, a duplicate key, a cut-off line and
  // non-JSON.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"usd":1.5})", defaults},
      {"{" + base + R"(,"usd":1.5,"note":"n","state":"unknown","request":"r"})",
       with([](Entry& e) { e.note = "n", e.state = State::Unknown, e.request = "r"; })},
      {"{" + base + R"(,"usd":1.5,"request":null,"state":"refused","extra":[1,{}]})",
       with([](Entry& e) { e.state = State::Refused; })},
      {"{" + base + R"(,"usd":2})", with([](Entry& e) { e.usd = 2; })},
      {"{" + base +
           R"(,"usd":1.5}   )"
           "\r",
       defaults},
      {"{" + base + "}", std::nullopt},                                                // no usd
      {R"({"source":"text","provider":"openai","model":"m","usd":1})", std::nullopt},  // no at
      {R"({"at":5,"provider":"openai","model":"m","usd":1})", std::nullopt},           // no source
      {R"({"at":5,"source":"text","model":"m","usd":1})", std::nullopt},               // no provider
      {R"({"at":5,"source":"text","provider":"openai","usd":1})", std::nullopt},       // no model
      {R"({"at":5,"source":"beer","provider":"openai","model":"m","usd":1})", std::nullopt},
      {"{" + base + R"(,"usd":1,"state":"paid"})", std::nullopt},
      {"{" + base + R"(,"usd":"1"})", std::nullopt},
      {"{" + base + R"(,"usd":null})", std::nullopt},
      {R"({"at":5.5,"source":"text","provider":"openai","model":"m","usd":1})", std::nullopt},
      {"{" + base + R"(,"usd":1,"request":7})", std::nullopt},
      {"{" + base + R"(,"usd":1,"usd":2})", std::nullopt},
      {"{" + base + R"(,"usd":1)", std::nullopt},  // cut off while being appended
      {"not json", std::nullopt},
  };
  // The model `g` marks both neighbours, so a bad line that swallowed either of them would show
  // up.
  const std::string good = R"({"at":1,"source":"jobs","provider":"p","model":"g","usd":0.5})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write(good + "\n" + c.line + "\n" + good + "\n");
    auto entries = since(file, 0);
    // A rejected line leaves 2 entries; an accepted one leaves 3, with the case's entry in the
    // middle.
    ASSERT_EQ(entries.size(), c.read ? 3u : 2u);
    EXPECT_EQ(entries.front().model, "g");
    EXPECT_EQ(entries.back().model, "g");
    if (c.read) {
      EXPECT_EQ(entries[1], *c.read);
    }
  }
}

// Lines in the form the writers give, which are read without a JSON tree:
// the strict rules hold for them as for any other line.
TEST(LedgerLine, TheWritersFormKeepsTheStrictRules) {
  // Builds a line in the exact key order the writers use, changing one field at a time.
  const auto form = [](std::string at, std::string usd, std::string request = "null", std::string note = R"("n")",
                       std::string source = R"("images")") {
    return R"({"at":)" + at + R"(,"source":)" + source + R"(,"provider":"fal","model":"m","usd":)" + usd +
           R"(,"note":)" + note + R"(,"state":"unknown","request":)" + request + "}";
  };
  Entry base{5, Source::Images, "fal", "m", 1.5, "n", State::Unknown, std::nullopt};
  auto with = [&](auto change) {
    Entry e = base;
    change(e);
    return e;
  };
  struct Case {
    std::string line;
    std::optional<Entry> read;
  };
  // Numbers follow JSON grammar: `-0` reads as 0, and exponents and long mantissas are accepted.
  // Leading zeros, a plus sign, a bare dot, `inf`, `nan` and an overflowing 1e400 are refused, and
  // so is a time of 9223372036854775808, one past the int64 maximum. A raw tab, a non-UTF-8 byte,
  // an unknown source, a trailing brace and a cut-off line are refused too.
  const std::vector<Case> cases = {
      {form("5", "1.5"), base},
      {form("5", "1.5", R"("req-1")"), with([](Entry& e) { e.request = "req-1"; })},
      {form("-0", "1.5"), with([](Entry& e) { e.at = 0; })},
      {form("-7", "2"), with([](Entry& e) { e.at = -7, e.usd = 2; })},
      {form("5", "-0"), with([](Entry& e) { e.usd = 0; })},
      {form("5", "1.5e2"), with([](Entry& e) { e.usd = 150; })},
      {form("5", "0.1E-1"), with([](Entry& e) { e.usd = 0.01; })},
      {form("5", "123456789012345678901234"), with([](Entry& e) { e.usd = 123456789012345678901234.0; })},
      {form("5", "1.5", "null", R"("a\"b\u0436")"), with([](Entry& e) { e.note = "a\"bж"; })},
      {form("5", "1.5", "null", R"("картинка")"), with([](Entry& e) { e.note = "картинка"; })},
      {form("5", "1.5") + " ", base},
      {form("05", "1.5"), std::nullopt},
      {form("+5", "1.5"), std::nullopt},
      {form("5", "01.5"), std::nullopt},
      {form("5", ".5"), std::nullopt},
      {form("5", "1."), std::nullopt},
      {form("5", "1e"), std::nullopt},
      {form("5", "inf"), std::nullopt},
      {form("5", "nan"), std::nullopt},
      {form("5", "1e400"), std::nullopt},
      {form("5", "null"), std::nullopt},
      {form("5.0", "1.5"), std::nullopt},
      {form("1e3", "1.5"), std::nullopt},
      {form("9223372036854775808", "1.5"), std::nullopt},
      {form("5", "1.5", "7"), std::nullopt},
      {form("5", "1.5", "null", "\"a\tb\""), std::nullopt},
      {form("5", "1.5", "null", "\"a\xff\""), std::nullopt},
      {form("5", "1.5", "null", R"("n")", R"("beer")"), std::nullopt},
      {form("5", "1.5") + "}", std::nullopt},
      {form("5", "1.5").substr(0, 40), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // `from_line` parses a single line, with no file involved.
    auto e = from_line(c.line);
    ASSERT_EQ(e.has_value(), c.read.has_value());
    if (!e) continue;
    EXPECT_EQ(*e, *c.read);
    // An amount of `-0` must come back as +0, so no total can show a negative zero.
    EXPECT_FALSE(std::signbit(e->usd)) << "a whole zero is positive";
  }
}

// Settled submissions are forgotten: what a month's tally holds follows the
// submissions still open, not the lines read.
TEST(LedgerTally, SettledIdsAreDropped) {
  if (!testsupport::HeapPeak::available()) GTEST_SKIP() << "the heap is counted only under AddressSanitizer";
  Tally tally;
  // An entry at time `i` with request id `req-` plus `i` padded to 8 characters. Unknown
  // submissions carry 0.1 USD; outcomes carry 0.
  auto line = [](int i, State s) {
    return Entry{i, Source::Images, "fal", "m", s == State::Unknown ? 0.1 : 0, "", s, fmt::format("req-{:08}", i)};
  };
  // A warm-up, so the totals' own tables exist before counting.
  tally.add(line(0, State::Unknown));
  tally.add(line(0, State::Confirmed));
  // From here every submission is settled by the very next add. If settled ids stayed in the
  // tally, its memory would grow with the 20000 ids and pass the bound below.
  testsupport::HeapPeak peak;
  for (int i = 1; i <= 20000; ++i) {
    tally.add(line(i, State::Unknown));
    tally.add(line(i, State::Confirmed));
  }
  // An outcome read before its submission still settles it.
  tally.add(line(-1, State::Confirmed));
  tally.add(line(-1, State::Unknown));
  // Only -2 stays open; `{:08}` pads -2 to `-0000002`, so its id is `req--0000002`.
  tally.add(line(-2, State::Unknown));
  auto open = tally.unresolved();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].request, "req--0000002");
  // 64u << 10 is 65536 bytes.
  EXPECT_LT(peak.bytes(), 64u << 10);
}

// A ledger of a few lines is read with a block of its size: `spend`, the
// manifest and the paid queue's bookings read it, and a megabyte cleared for
// each read was most of their time.
TEST_F(LedgerFile, ASmallLedgerIsReadWithASmallBlock) {
  if (!testsupport::HeapPeak::available()) GTEST_SKIP() << "the heap is counted only under AddressSanitizer";
  // Two short lines, the second without a line feed.
  write(R"({"at":1,"source":"jobs","provider":"p","model":"g","usd":0.5})"
        "\n"
        R"({"at":2,"source":"chat","provider":"q","model":"g","usd":2})");
  testsupport::HeapPeak peak;
  EXPECT_EQ(since(file, 0).size(), 2u);
  EXPECT_EQ(unresolved(file, 0).size(), 0u);
  // 64 KiB is far below the 1 MiB block this would otherwise take, so the check passes only when
  // the block is sized to the file.
  EXPECT_LT(peak.bytes(), 64u << 10);
}

TEST_F(LedgerFile, ALineWithABadByteIsSkippedWithANoticeAndTheRestStays) {
  const std::string good = R"({"at":1,"source":"jobs","provider":"p","model":"g","usd":0.5})";
  // A `\xff` byte inside the model makes this line invalid UTF-8 while keeping its JSON shape.
  const std::string bad = "{\"at\":2,\"source\":\"jobs\",\"provider\":\"p\",\"model\":\"\xff\",\"usd\":9}";
  // The file has a byte-order mark, a CRLF ending and a last line with no line feed. `since` still
  // reads both good lines, the last one included.
  write("\xEF\xBB\xBF" + good + "\r\n" + bad + "\n" + good);  // no "\n" after the last line

  ::testing::internal::CaptureStderr();
  auto entries = since(file, 0);
  auto again = since(file, 0);
  auto err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(entries.size(), 2u);
  // 0.5 + 0.5 from the two good lines; the bad line's 9 is not counted.
  EXPECT_EQ(sum(entries), 1.0);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_THAT(err, HasSubstr("строка 2 не в UTF-8"));
  // Told once, not on every re-read.
  EXPECT_EQ(err.find("строка 2", err.find("строка 2") + 1), std::string::npos);
}

// A crash or a full disk may leave the last line unfinished; the next booking
// starts on a line of its own instead of being glued to it and lost.
TEST_F(LedgerFile, ALineAppendedAfterAnUnfinishedLineIsKept) {
  const std::string good = R"({"at":1,"source":"jobs","provider":"p","model":"g","usd":0.5})";
  // The second line stops in the middle of a key, as a crash would leave it.
  write(good + "\n" + R"({"at":2,"source":"jobs","prov)");
  spent(ledger, Source::Images, "fal", "m", "", 0.25);
  spent(ledger, Source::Images, "fal", "m", "", 0.25);
  auto entries = since(file, 0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(sum(entries), 1.0);
  auto text = testsupport::read_file(file);
  EXPECT_TRUE(text.ends_with("}\n"));
  // The newlines are one after the good line, one the writer adds to close the cut line, and one
  // per new entry, 4 in all. The cut line is then skipped, giving 0.5 + 0.25 + 0.25 = 1.0.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(LedgerFile, NonFiniteAmountIsWrittenAsNullAndNeverCounts) {
  // Infinity and NaN still get a line each (3 newlines in all), but with the amount written as
  // null, which the reader rejects, so only 0.5 counts.
  spent(ledger, Source::Chat, "anthropic", "m", "", std::numeric_limits<double>::infinity());
  spent(ledger, Source::Chat, "anthropic", "m", "", std::nan(""));
  spent(ledger, Source::Chat, "anthropic", "m", "", 0.5);
  auto text = testsupport::read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_THAT(text, HasSubstr(R"("usd":null)"));
  EXPECT_EQ(sum(since(file, 0)), 0.5);
}

TEST_F(LedgerFile, SinceKeepsLinesAtOrAfterTheTimeInFileOrder) {
  std::string text;
  // Times are unordered and repeated, and each model names its time, to show that `since` filters
  // without sorting or removing duplicates.
  for (std::int64_t t : {30, -5, 10, 20, 10})
    text += to_line(Entry{t, Source::Chat, "p", std::to_string(t), 1, "", State::Confirmed, std::nullopt}) + "\n";
  write(text);
  std::vector<std::string> models;
  for (const auto& e : since(file, 10)) models.push_back(e.model);
  // Both lines at time 10 are kept, since the bound is inclusive; -5 is dropped.
  EXPECT_THAT(models, ElementsAre("30", "10", "20", "10"));
  EXPECT_EQ(since(file, -10).size(), 5u);
  EXPECT_TRUE(since(file, 31).empty());
}

TEST_F(LedgerFile, TotalsGroupCountAndSortLargestFirst) {
  auto e = [](Source s, std::string provider, double usd) {
    return Entry{1, s, std::move(provider), "m", usd, "", State::Confirmed, std::nullopt};
  };
  // By source: images 1.0 + 0.5, video 1.0, chat 0.5 + 0.25, text 0.0. Totals run largest first,
  // and a zero total is still listed with its count.
  std::vector<Entry> entries = {e(Source::Chat, "anthropic", 0.5), e(Source::Images, "fal", 1.0),
                                e(Source::Chat, "openai", 0.25),   e(Source::Video, "elevenlabs", 1.0),
                                e(Source::Images, "fal", 0.5),     e(Source::Text, "zeta", 0.0)};
  EXPECT_DOUBLE_EQ(sum(entries), 3.25);
  EXPECT_THAT(by_source(entries), ElementsAre(Total{"images", 1.5, 2}, Total{"video", 1.0, 1}, Total{"chat", 0.75, 2},
                                              Total{"text", 0.0, 1}));
  EXPECT_THAT(by_provider(entries),
              ElementsAre(Total{"fal", 1.5, 2}, Total{"elevenlabs", 1.0, 1}, Total{"anthropic", 0.5, 1},
                          Total{"openai", 0.25, 1}, Total{"zeta", 0.0, 1}));
  // b and c tie at 1.0 and follow the larger a. The JSON form gives name, usd and times for each
  // total, with whole amounts written as `2.0`.
  std::vector<Entry> ties = {e(Source::Chat, "b", 1.0), e(Source::Chat, "a", 2.0), e(Source::Chat, "c", 1.0)};
  EXPECT_THAT(by_provider(ties), ElementsAre(Total{"a", 2.0, 1}, Total{"b", 1.0, 1}, Total{"c", 1.0, 1}));
  EXPECT_EQ(common::json::compact(to_json(by_provider(ties))),
            R"([{"name":"a","usd":2.0,"times":1},{"name":"b","usd":1.0,"times":1},{"name":"c","usd":1.0,"times":1}])");
}

TEST_F(LedgerFile, UnresolvedSubmissionsWithinThePeriod) {
  auto line = [](std::int64_t at, State s, std::optional<std::string> req, std::string model) {
    return to_line(Entry{at, Source::Images, "fal", std::move(model), s == State::Unknown ? 0.1 : 0, "", s,
                         std::move(req)}) +
           "\n";
  };
  // The period starts at 10. `old` was posted before it and stays out, even though its outcome
  // falls inside. `done` is settled by a confirmed outcome, while `ref` has only a refusal, which
  // leaves it open. The line with no id can never be settled.
  write(line(5, State::Unknown, "old", "posted-before-t") +      // outside the period
        line(15, State::Confirmed, "old", "resolved-after-t") +  //
        line(20, State::Unknown, "open", "still-open") +         //
        line(21, State::Unknown, "done", "resolved") +           //
        line(22, State::Unknown, std::nullopt, "no-id") +        //
        line(23, State::Unknown, "ref", "refused-only") +        //
        line(24, State::Refused, "ref", "refusal") +             //
        line(25, State::Confirmed, "done", "outcome"));
  std::vector<std::string> models;
  for (const auto& e : unresolved(file, 10)) models.push_back(e.model);
  EXPECT_THAT(models, ElementsAre("still-open", "no-id", "refused-only"));
  // An outcome written before the period does not settle a submission inside it.
  models.clear();
  for (const auto& e : unresolved(file, 0)) models.push_back(e.model);
  EXPECT_THAT(models, ElementsAre("still-open", "no-id", "refused-only"));
  // From 26 on, no line falls in the period, so nothing is open.
  EXPECT_TRUE(unresolved(file, 26).empty());
}

TEST_F(LedgerFile, LinesAppendedByProcessesAtOnceAllSurvive) {
  // 6 processes × 300 lines with notes of 3000+ bytes; all 1800 must read back whole, each with
  // its own note.
  constexpr int kProcesses = 6;
  constexpr int kLines = 300;
  // Long notes make a torn or interleaved write show up as unreadable lines.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child appends through the fixture's ledger inherited by `fork`, then leaves with
    // `_exit`, so no exit handlers or gtest teardown run in the child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string note_text(3000 + p, static_cast<char>('a' + p));
      for (int i = 0; i < kLines; ++i)
        spent(ledger, Source::Chat, fmt::format("p{}", p), std::to_string(i), note_text, 0.01);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto entries = since(file, 0);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kProcesses * kLines));
  std::map<std::string, int> per_process;
  for (const auto& e : entries) {
    // Providers are p0..p5, so the last character gives the process index and hence the expected
    // note.
    int p = e.provider.back() - '0';
    ASSERT_EQ(e.note, std::string(3000 + p, static_cast<char>('a' + p)));
    ++per_process[e.provider];
  }
  for (const auto& [name, n] : per_process) EXPECT_EQ(n, kLines) << name;
  auto totals = by_provider(entries);
  ASSERT_EQ(totals.size(), static_cast<std::size_t>(kProcesses));
  for (const auto& t : totals) EXPECT_EQ(t.times, static_cast<std::uint64_t>(kLines));
}

TEST(MonthStart, LocalMidnightOfTheFirstInTheZone) {
  struct Case {
    const char* tz;
    std::int64_t now;
    std::int64_t start;
  };
  const Case cases[] = {
      {"UTC", 1711929599, 1709251200},               // last second of March
      {"UTC", 1709251200, 1709251200},               // the first second itself
      {"America/New_York", 1709271000, 1709269200},  // 1 March 00:30 EST
      {"America/New_York", 1709269199, 1706763600},  // 29 February 23:59:59 EST: still February
      {"Asia/Tokyo", 1709247600, 1709218800},        // UTC still in February, Tokyo in March
      // Rules written out: summer time from 1 February 00:00 (a gap at midnight)
      // until 1 November 01:00 (midnight occurs twice).
      // February: midnight does not exist; the month starts at 01:00 summer time.
      {"AAA3BBB,J32/0,J305/1", 1707998400, 1706756400},
      // November: midnight occurs twice; the month starts at the first.
      {"AAA3BBB,J32/0,J305/1", 1731672000, 1730426400},
      {"AAA3BBB,J32/0,J305/1", 1718452800, 1717207200},  // June: summer time, UTC-2
      {"AAA3BBB,J32/0,J305/1", 1704844800, 1704078000},  // January: standard time, UTC-3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.now));
    // Each case sets `TZ` before `month_start` reads the local zone.
    EnvGuard tz("TZ", c.tz);
    EXPECT_EQ(month_start(at(c.now)), c.start);
  }
  ::tzset();
}

TEST_F(LedgerFile, MonthTotalsAtAMonthBoundaryFollowTheLocalZone) {
  // 29 Feb 23:59:59 and 1 Mar 00:00:00 in New York, then 1 Mar 00:00 in Tokyo.
  const std::int64_t feb_ny = 1709269199, mar_ny = 1709269200, mar_tokyo = 1709218800;
  auto line = [](std::int64_t at, Source s, std::string provider, double usd) {
    return to_line(Entry{at, s, std::move(provider), "m", usd, "", State::Confirmed, std::nullopt}) + "\n";
  };
  // Lines at one second before Tokyo's month start, at it, at one second before New York's month
  // start, and at it.
  write(line(mar_tokyo - 1, Source::Chat, "anthropic", 8) + line(mar_tokyo, Source::Images, "fal", 4) +
        line(feb_ny, Source::Chat, "openai", 2) + line(mar_ny, Source::Video, "fal", 1));

  struct Case {
    const char* tz;
    double sum;
    std::vector<Total> sources;
  };
  // In New York only the video line is on or after the month start. In Tokyo the month began
  // earlier, so images, chat and video count (4 + 2 + 1 = 7), while the line one second before it
  // does not.
  const Case cases[] = {
      {"America/New_York", 1, {{"video", 1, 1}}},
      {"Asia/Tokyo", 7, {{"images", 4, 1}, {"chat", 2, 1}, {"video", 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EnvGuard tz("TZ", c.tz);
    // One hour after New York's month start, a time that falls in the same month in both zones.
    auto month = since(file, month_start(at(mar_ny + 3600)));
    EXPECT_EQ(sum(month), c.sum);
    EXPECT_EQ(by_source(month), c.sources);
  }
  ::tzset();
}

TEST(Now, AClockBeforeTheEpochReadsZero) {
  // Clock readings before the epoch are clamped to 0.
  EXPECT_EQ(now(at(-100)), 0);
  EXPECT_EQ(now(at(1709269200)), 1709269200);
}

}  // namespace spending_spend_test
}  // namespace dedivu_duze::spend

namespace dedivu_duze::spend {
namespace spending_spend_test {

TEST_F(LedgerFile, StreamedReadingMatchesTheListsAcrossBlockBoundaries) {
  // Lines of about 300 KiB, so lines straddle the reader's 1 MiB blocks; a
  // byte-order mark first and a last line without its line feed.
  std::string text = "\xEF\xBB\xBF";
  std::vector<Entry> written;
  for (int i = 0; i < 12; ++i) {
    // Ids go to the unknown entries i = 0, 4, 8 (r0, r4, r0, since 8 % 8 = 0) and to i = 5, a
    // confirmed entry whose id is r5.
    Entry e{1000 + i,
            i % 3 ? Source::Images : Source::Chat,
            i % 2 ? "fal" : "openai",
            "m",
            0.25 * i,
            std::string(300000 + i, 'n'),
            i % 4 == 0 ? State::Unknown : State::Confirmed,
            i % 4 == 0 || i == 5 ? std::optional<std::string>("r" + std::to_string(i % 8)) : std::nullopt};
    written.push_back(e);
    // Entry 3 ends in CRLF and entry 11 has no line feed, so both endings fall wherever the blocks
    // happen to split.
    text += to_line(e) + (i == 11 ? "" : (i == 3 ? "\r\n" : "\n"));
  }
  write(text);
  EXPECT_EQ(since(file, 0), written);
  // Times run 1000..1011, so from 1006 on entries 6..11 remain.
  EXPECT_EQ(since(file, 1006), std::vector<Entry>(written.begin() + 6, written.end()));

  Tally tally;
  // `each` hands over one entry at a time; the tally built from them must equal what the list
  // functions return.
  each(file, 0, [&](Entry&& e) { tally.add(e); });
  EXPECT_EQ(tally.sum(), sum(written));
  EXPECT_EQ(tally.by_source(), by_source(written));
  EXPECT_EQ(tally.by_provider(), by_provider(written));
  EXPECT_EQ(tally.unresolved(), unresolved(file, 0));
  // Only r5 has an outcome line: the three submissions (r0, r4, r0) stay open.
  ASSERT_EQ(unresolved(file, 0).size(), 3u);
}

// The tail reads lines as `each` does (a byte-order mark, "\r\n", blank and
// damaged lines, bytes that are not UTF-8), whatever its block size, and only
// whole lines: the last line counts once its line feed is there.
TEST_F(LedgerFile, TheTailReadsTheLinesAsEachDoes) {
  const std::string good = R"({"at":10,"source":"jobs","provider":"p","model":"g","usd":0.5})";
  const std::string late = R"({"at":30,"source":"chat","provider":"q","model":"g","usd":2})";
  const std::string bad = "{\"at\":20,\"source\":\"jobs\",\"provider\":\"p\",\"model\":\"\xff\",\"usd\":9}";
  // A byte-order mark, a CRLF line, a blank line, a non-UTF-8 line, a non-JSON line, `late` with
  // CRLF, then `good` again with no line feed.
  const std::string text = "\xEF\xBB\xBF" + good + "\r\n\n" + bad + "\nnot json\n" + late + "\r\n" + good;
  write(text);
  ::testing::internal::CaptureStderr();
  // Blocks of 1 and 5 bytes split every line and the byte-order mark; 1 MiB holds the whole file.
  for (std::size_t block : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
    SCOPED_TRACE(block);
    LedgerTail tail(file, block);
    const Totals& all = tail.since(0);
    EXPECT_EQ(all.sum(), 2.5);  // the unfinished last line waits
    EXPECT_EQ(all.by_provider(), (std::vector<Total>{{"q", 2, 1}, {"p", 0.5, 1}}));
    // Adding the final line feed completes the last good line, which adds 0.5.
    testsupport::write_file(file, text + "\n");
    EXPECT_EQ(tail.since(0).sum(), 3.0);
    EXPECT_EQ(tail.since(0).sum(), sum(since(file, 0)));
    // From 25 on, only `late` (at 30) counts.
    EXPECT_EQ(tail.since(25).sum(), 2.0);  // another period: totalled anew
    // Puts the file back without its final line feed for the next block size.
    write(text);
  }
  ::testing::internal::GetCapturedStderr();
}

}  // namespace spending_spend_test
}  // namespace dedivu_duze::spend
