/*
 * Computes each named snapshot document in a blocking put_* function, and drives each one from a
 * coroutine loop that runs one cycle through common::blocking and then sleeps on the given clock.
 * A cycle that throws a std::exception is swallowed, so the loop keeps going. Documents already
 * put in that cycle stay, and the rest keep their earlier values. put_components probes before it
 * reads views and log rings. put_spend reads the month from a LedgerTail that publish_spend keeps
 * across cycles, so each cycle reads only what the ledger has gained.
 */
#include "serve/publish.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/blocking.hpp"
#include "dedivu_duze/components/hardware.hpp"
#include "dedivu_duze/dashboards/dashboards.hpp"
#include "loops.hpp"

namespace virezov {

namespace asio = boost::asio;
namespace spend = dedivu_duze::spend;
using common::json::Json;
using namespace std::chrono_literals;

namespace {

// Cap on the log lines published per component in the "logs" document.
constexpr std::size_t kLogLines = 40;

// Runs one cycle; a cycle that throws leaves the documents it had not put yet.
template <class F>
asio::awaitable<void> cycle(F f) {
  try {
    // Only std::exception is caught here, so any other thrown type still propagates out of the
    // loop.
    co_await common::blocking(std::move(f));
  } catch (const std::exception&) {
  }
}

}  // namespace

void put_components(dedivu_duze::supervisor::Supervisor& supervisor, Snapshots& snapshots) {
  // Probing before view() means the published statuses come from this cycle rather than an earlier
  // one.
  supervisor.probe_all();
  auto views = supervisor.view();
  snapshots.put("components", dedivu_duze::supervisor::to_json(views));
  Json logs = Json::object();
  for (const auto& v : views) {
    std::vector<dedivu_duze::logs::Line> ring;
    try {
      ring = supervisor.logs(v.id);
    } catch (const std::exception&) {
      continue;  // no such component any more: left out
    }
    Json lines = Json::array();
    const std::size_t from = ring.size() > kLogLines ? ring.size() - kLogLines : 0;
    for (std::size_t i = from; i < ring.size(); ++i)
      lines.push_back({{"поток", dedivu_duze::logs::name(ring[i].stream)}, {"текст", ring[i].text}});
    // Every listed component gets a key, even one with an empty ring, whose value is an empty
    // array.
    logs[v.id] = std::move(lines);
  }
  snapshots.put("logs", std::move(logs));
}

void put_machine(const std::filesystem::path& home, Snapshots& snapshots) {
  // When the figures can't be read, nothing is put, so "машина" keeps its previous value.
  if (auto z = dedivu_duze::hardware::занятость(home)) snapshots.put("машина", dedivu_duze::hardware::to_json(*z));
}

void put_dashboards(const std::filesystem::path& state, Snapshots& snapshots) {
  Json pages = Json::array();
  // A failure to list pages publishes an empty array rather than keeping the previous list.
  try {
    pages = dedivu_duze::dashboards::to_json(dedivu_duze::dashboards::all(state));
  } catch (const std::exception&) {
  }
  snapshots.put("дашборды", std::move(pages));
  // The showcase is put only when one exists; otherwise "витрина" is left as it was.
  if (auto s = dedivu_duze::dashboards::showcase(state)) snapshots.put("витрина", dedivu_duze::dashboards::to_json(*s));
}

void put_spend(spend::LedgerTail& ledger, const Spending& spending, Snapshots& snapshots, const common::Clock& clock) {
  // since() advances the tail over newly appended ledger bytes and returns the totals for entries
  // from the month start onward.
  const auto& month = ledger.since(spend::month_start(clock));
  // Members in ascending order, as in every snapshot; the totals in the form
  // the ledger gives them ("name", "usd", "times").
  common::json::OrderedJson doc = common::json::OrderedJson::object();
  doc["by_provider"] = spend::to_json(month.by_provider());
  doc["by_source"] = spend::to_json(month.by_source());
  doc["ours"] = month.sum();
  // With no Spending callback the member is still written, as JSON null.
  doc["spending"] = spending ? common::json::ordered(spending()) : common::json::OrderedJson(nullptr);
  snapshots.put("spend", std::move(doc));
}

asio::awaitable<void> publish_spend(std::filesystem::path file, Spending spending, std::shared_ptr<Snapshots> snapshots,
                                    common::Clock& clock) {
  // The tail lives as long as the loop, so later cycles continue from where the previous one
  // stopped reading.
  spend::LedgerTail ledger(std::move(file));
  for (;;) {
    // The lambda captures the coroutine's locals by reference; they live in the coroutine frame
    // and outlast each awaited cycle.
    co_await cycle([&] { put_spend(ledger, spending, *snapshots, clock); });
    co_await sleep_for(clock, 5s);
  }
}

asio::awaitable<void> publish_components(std::shared_ptr<dedivu_duze::supervisor::Supervisor> supervisor,
                                         std::shared_ptr<Snapshots> snapshots, common::Clock& clock) {
  for (;;) {
    co_await cycle([&] { put_components(*supervisor, *snapshots); });
    co_await sleep_for(clock, 5s);
  }
}

asio::awaitable<void> publish_machine(std::filesystem::path home, std::shared_ptr<Snapshots> snapshots,
                                      common::Clock& clock) {
  for (;;) {
    co_await cycle([&] { put_machine(home, *snapshots); });
    co_await sleep_for(clock, 10s);
  }
}

asio::awaitable<void> publish_dashboards(std::filesystem::path state, std::shared_ptr<Snapshots> snapshots,
                                         common::Clock& clock) {
  for (;;) {
    co_await cycle([&] { put_dashboards(state, *snapshots); });
    co_await sleep_for(clock, 10s);
  }
}

asio::awaitable<void> publish_schedules(Schedules schedules, std::shared_ptr<Snapshots> snapshots,
                                        common::Clock& clock) {
  for (;;) {
    // Whatever schedules() returns is put unchanged; if it throws, the previous "расписания"
    // stays.
    co_await cycle([&] { snapshots->put("расписания", schedules()); });
    co_await sleep_for(clock, 60s);
  }
}

}  // namespace virezov
