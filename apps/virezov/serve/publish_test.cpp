/*
 * Tests each put_* function directly against a fresh Snapshots map in a temporary state directory,
 * and tests publish_schedules as a coroutine on a private io_context with a manual clock. State
 * pins TZ to UTC so that month starts fall on fixed epoch seconds. tools builds a supervisor from
 * probe-less tool manifests, so probing launches nothing. The spend tests write ledger lines with
 * line and append, and check that LedgerTail reads incrementally, counts only whole lines, rereads
 * a shortened file, and totals each month anew.
 */
#include "serve/publish.hpp"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "dedivu_duze/components/manifest.hpp"
#include "dedivu_duze/components/manifest_set.hpp"
#include "dedivu_duze/dashboards/dashboards.hpp"
#include "support/testsupport.hpp"

namespace serve_publish_test {

namespace fs = std::filesystem;
namespace spend = dedivu_duze::spend;
using common::json::Json;
using duvovo_zazi::channel::Snapshots;
using testsupport::EnvGuard;
using testsupport::TempDir;

// Members initialise in declaration order, so dir exists before state and ledger are derived from
// it, and the ledger path lies under the temporary state directory.
struct State {
  TempDir dir;
  fs::path state = dir / "state";
  fs::path ledger = spend::path(state);
  // With UTC, the start of March 2024 is the epoch second 1709251200 used by the spend tests.
  EnvGuard tz{"TZ", "UTC"};
  std::shared_ptr<Snapshots> snapshots = Snapshots::make();
  State() { fs::create_directories(state); }
  ~State() { ::tzset(); }
};

// Each id gets a minimal tool manifest; an empty list yields a supervisor with no components.
std::shared_ptr<dedivu_duze::supervisor::Supervisor> tools(const std::vector<std::string>& ids) {
  std::vector<dedivu_duze::manifest::Manifest> ms;
  for (const auto& id : ids)
    ms.push_back(dedivu_duze::manifest::parse(R"({"id": ")" + id + R"(", "name": "T", "kind": "tool"})"));
  // Tools without a probe: nothing is ever launched.
  return dedivu_duze::supervisor::Supervisor::create(dedivu_duze::manifest::ManifestSet::from_manifests(std::move(ms)),
                                                     {}, dedivu_duze::process::Launch{});
}

TEST(Publish, ComponentsAndTheirLastFortyLogLines) {
  State s;
  auto none = tools({});
  // With no components both documents are still put: "components" as an empty array and "logs" as
  // an empty object.
  virezov::put_components(*none, *s.snapshots);
  EXPECT_EQ(Json(s.snapshots->get("components")), Json::array());
  EXPECT_EQ(Json(s.snapshots->get("logs")), Json::object());

  auto sup = tools({"many", "few", "quiet"});
  for (int i = 0; i < 500; ++i)
    sup->log(*sup->component("many"), dedivu_duze::logs::Stream::Stdout, "line " + std::to_string(i));
  // Three lines on different streams keep their order, and each stream's name appears under
  // "поток".
  sup->log(*sup->component("few"), dedivu_duze::logs::Stream::Stderr, "a");
  sup->log(*sup->component("few"), dedivu_duze::logs::Stream::Supervisor, "b");
  sup->log(*sup->component("few"), dedivu_duze::logs::Stream::Stdout, "c");
  virezov::put_components(*sup, *s.snapshots);

  EXPECT_EQ(Json(s.snapshots->get("components")), dedivu_duze::supervisor::to_json(sup->view()));
  EXPECT_EQ(s.snapshots->get("components")[0]["status"]["state"], "ready");  // probed: a tool is present
  Json logs = s.snapshots->get("logs");
  ASSERT_EQ(logs["many"].size(), 40u);
  EXPECT_EQ(logs["many"][0], (Json{{"поток", "Stdout"}, {"текст", "line 460"}}));
  EXPECT_EQ(logs["many"][39]["текст"], "line 499");
  EXPECT_EQ(logs["few"], Json::parse(R"([{"поток":"Stderr","текст":"a"},{"поток":"Supervisor","текст":"b"},)"
                                     R"({"поток":"Stdout","текст":"c"}])"));
  // A component that never logged still gets a key, holding an empty array.
  EXPECT_EQ(logs["quiet"], Json::array());
}

// Builds one confirmed ledger entry with model "m", ending in a newline so that appending it adds
// a whole line.
std::string line(std::int64_t at, spend::Source source, std::string provider, double usd) {
  return spend::to_line(
             spend::Entry{at, source, std::move(provider), "m", usd, "", spend::State::Confirmed, std::nullopt}) +
         "\n";
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  f << text;
}

TEST(Publish, SpendReadsTheMonthFromTheLedgerAsItGrows) {
  State s;
  const std::int64_t march = 1709251200;  // 1 Mar 2024 00:00 UTC
  // The clock reads 2 Mar, so the month starts at march and an entry at march - 1 belongs to
  // February.
  common::ManualClock clock(common::Clock::Wall(std::chrono::seconds(march + 86400)));
  spend::LedgerTail ledger(s.ledger);
  auto spending = [] { return Json{{"spent", 1.25}}; };

  // With no ledger file, the totals are zero, the lists are empty, and "spending" is the
  // callback's result.
  virezov::put_spend(ledger, spending, *s.snapshots, clock);
  EXPECT_EQ(Json(s.snapshots->get("spend")),
            Json::parse(R"({"spending":{"spent":1.25},"ours":0,"by_source":[],"by_provider":[]})"));

  // Only the entries at march and march + 5 count: 0.5 + 1.5 = 2.0. The February entry and the
  // non-JSON line add nothing.
  append(s.ledger, line(march - 1, spend::Source::Chat, "openai", 9) + line(march, spend::Source::Images, "fal", 0.5) +
                       line(march + 5, spend::Source::Chat, "anthropic", 1.5) + "not json\n");
  // A null Spending makes "spending" JSON null.
  virezov::put_spend(ledger, nullptr, *s.snapshots, clock);
  Json doc = s.snapshots->get("spend");
  EXPECT_EQ(doc["spending"], nullptr);
  EXPECT_EQ(doc["ours"], 2.0);
  EXPECT_EQ(doc["by_source"], Json::parse(R"([{"name":"chat","usd":1.5,"times":1},)"
                                          R"({"name":"images","usd":0.5,"times":1}])"));
  // Larger sum first: anthropic's 1.5 comes before fal's 0.5.
  EXPECT_EQ(doc["by_provider"][0]["name"], "anthropic");
  // As nodes read it: members in ascending order, each total as the ledger writes it.
  EXPECT_EQ(common::json::compact(s.snapshots->get("spend")),
            R"({"by_provider":[{"name":"anthropic","usd":1.5,"times":1},{"name":"fal","usd":0.5,"times":1}],)"
            R"("by_source":[{"name":"chat","usd":1.5,"times":1},{"name":"images","usd":0.5,"times":1}],)"
            R"("ours":2.0,"spending":null})");

  // A line still being written counts once it is whole.
  std::string next = line(march + 9, spend::Source::Images, "fal", 1);
  // The first 10 bytes carry no newline, so the partial entry adds nothing and "ours" stays 2.0.
  append(s.ledger, next.substr(0, 10));
  virezov::put_spend(ledger, nullptr, *s.snapshots, clock);
  EXPECT_EQ(s.snapshots->get("spend")["ours"], 2.0);
  // Completing the line adds 1: "ours" becomes 3.0, and images becomes 0.5 + 1 = 1.5 over 2
  // entries.
  append(s.ledger, next.substr(10));
  virezov::put_spend(ledger, nullptr, *s.snapshots, clock);
  EXPECT_EQ(s.snapshots->get("spend")["ours"], 3.0);
  EXPECT_EQ(Json(s.snapshots->get("spend")["by_source"][0]), (Json{{"name", "images"}, {"usd", 1.5}, {"times", 2}}));

  // A ledger replaced by a shorter one is read again from its start.
  testsupport::write_file(s.ledger, line(march + 20, spend::Source::Video, "fal", 0.25));
  // The rewritten file is shorter than what the tail had read, so the totals restart from its one
  // entry: 0.25.
  virezov::put_spend(ledger, nullptr, *s.snapshots, clock);
  EXPECT_EQ(s.snapshots->get("spend")["ours"], 0.25);

  // With the ledger gone, the totals fall to 0.
  fs::remove(s.ledger);
  virezov::put_spend(ledger, nullptr, *s.snapshots, clock);
  EXPECT_EQ(s.snapshots->get("spend")["ours"], 0);
}

// The running totals equal the totals of the month's entries however the
// ledger grew and whatever the block size, and a new month totals anew.
TEST(Publish, SpendTotalsRunAcrossBlocksAndMonths) {
  State s;
  const std::int64_t march = 1709251200, april = 1711929600;  // 1 Mar and 1 Apr 2024 00:00 UTC
  const spend::Source sources[] = {spend::Source::Chat, spend::Source::Images, spend::Source::Video};
  const char* providers[] = {"fal", "openai", "anthropic", "elevenlabs"};
  std::string all;
  // 300 entries 10000 s apart, starting 1000 s before march, so the last lands at march + 2989000,
  // past april at march + 2678400; February, March and April all get entries.
  for (int i = 0; i < 300; ++i)
    all += line(march - 1000 + i * 10000, sources[i % 3], providers[(i * 7) % 4], 0.01 * (i % 17));
  // A malformed final line must leave every total unchanged.
  all += "{\"at\": broken\n";

  // Block sizes from 1 byte to 1 MiB; each run removes the file and starts a fresh tail over it.
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    fs::remove(s.ledger);
    common::ManualClock clock(common::Clock::Wall(std::chrono::seconds(march + 86400)));
    spend::LedgerTail ledger(s.ledger, block);
    // Grown in uneven pieces, some of which end inside a line.
    for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 % 2000 + 1) {
      append(s.ledger, all.substr(at, step));
      // Querying after every piece makes the tail consume the file in each of these partial
      // states.
      ledger.since(spend::month_start(clock));
    }
    // The same tail is read at 2 Mar and then at 2 Apr; each result is compared with a full reread
    // by spend::since from that month's start.
    for (std::int64_t now : {march + 86400, april + 86400}) {
      common::ManualClock then{common::Clock::Wall(std::chrono::seconds(now))};
      virezov::put_spend(ledger, nullptr, *s.snapshots, then);
      auto month = spend::since(s.ledger, spend::month_start(then));
      Json doc = s.snapshots->get("spend");
      EXPECT_EQ(doc["ours"], spend::sum(month)) << block;
      EXPECT_EQ(doc["by_source"], Json::parse(spend::to_json(spend::by_source(month)).dump())) << block;
      EXPECT_EQ(doc["by_provider"], Json::parse(spend::to_json(spend::by_provider(month)).dump())) << block;
      // Several providers in each month make the comparison cover a real ordering rather than a
      // single row.
      EXPECT_GT(doc["by_provider"].size(), 1u);
    }
  }
}

TEST(Publish, DashboardsAndTheShowcaseOnceItExists) {
  State s;
  // An empty state gives an empty page list, and "витрина" is never put, so it reads as null.
  virezov::put_dashboards(s.state, *s.snapshots);
  EXPECT_EQ(Json(s.snapshots->get("дашборды")), Json::array());
  EXPECT_EQ(Json(s.snapshots->get("витрина")), nullptr);

  dedivu_duze::dashboards::save(s.state, "погода", "<p>1</p>");
  virezov::put_dashboards(s.state, *s.snapshots);
  EXPECT_EQ(Json(s.snapshots->get("дашборды")),
            dedivu_duze::dashboards::to_json(dedivu_duze::dashboards::all(s.state)));
  ASSERT_EQ(s.snapshots->get("дашборды").size(), 1u);
  // Saving a page alone creates no showcase.
  EXPECT_EQ(Json(s.snapshots->get("витрина")), nullptr);

  // show creates the showcase from the first page's name, and the next cycle publishes it.
  auto shown = dedivu_duze::dashboards::show(s.state, {dedivu_duze::dashboards::all(s.state)[0].name});
  virezov::put_dashboards(s.state, *s.snapshots);
  EXPECT_EQ(Json(s.snapshots->get("витрина")), dedivu_duze::dashboards::to_json(shown));
}

// A cycle whose source throws leaves the document as it was, and the loop
// goes on: the next cycle, 60 s later, publishes.
TEST(Publish, SchedulesAfterAFailedCycle) {
  State s;
  boost::asio::io_context io;
  common::ManualClock clock;
  // Counts calls to the source; the first call throws.
  std::atomic<int> calls = 0;
  auto schedules = [&]() -> Json {
    if (++calls == 1) throw std::runtime_error("база раннтайма занята");
    return Json::array({Json{{"id", "утро"}}});
  };
  boost::asio::co_spawn(io, virezov::publish_schedules(schedules, s.snapshots, clock), boost::asio::detached);
  // Runs handlers one at a time until schedules has been called twice, which carries the loop
  // across the failed cycle and its pause.
  while (calls < 2 && io.run_one()) {
  }
  // The second call's result is put only after its blocking work completes, so the loop keeps
  // running handlers until the document appears.
  while (s.snapshots->get("расписания").is_null() && io.run_one()) {
  }
  EXPECT_EQ(Json(s.snapshots->get("расписания")), Json::array({Json{{"id", "утро"}}}));
  // Exactly two calls: no third cycle began before the check.
  EXPECT_EQ(calls, 2);
}

}  // namespace serve_publish_test
