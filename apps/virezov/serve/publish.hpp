// The snapshot publishers of `serve`: loops that recompute a named document,
// put it in the snapshot map, pause, and repeat for as long as the process
// lives. No failure ends a loop and nothing is printed on failure: a document
// that cannot be computed keeps its previous value.
//
//   "components", "logs"  every 5 s   (each cycle probes every component first)
//   "spend"               every 5 s
//   "машина"              every 10 s
//   "дашборды", "витрина" every 10 s
//   "расписания"          every 60 s
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dedivu_duze/components/supervisor.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "duvovo_zazi/snapshots/snapshots.hpp"

namespace virezov {

using duvovo_zazi::channel::Snapshots;

// One cycle of each publisher; they block (probes, child processes, files).
void put_components(dedivu_duze::supervisor::Supervisor& supervisor, Snapshots& snapshots);
void put_dashboards(const std::filesystem::path& state, Snapshots& snapshots);
// The machine's figures, the disk ones of the volume holding `home`.
void put_machine(const std::filesystem::path& home, Snapshots& snapshots);

// What the agent client reports as its month's spending; null until there is one.
using Spending = std::function<common::json::Json()>;
// "spend": {"by_provider", "by_source", "ours", "spending"} over the entries
// of the current month, each list largest sum first, each total as the ledger
// writes it: {"name", "usd", "times"}.
void put_spend(dedivu_duze::spend::LedgerTail& ledger, const Spending& spending, Snapshots& snapshots,
               const common::Clock& clock);

boost::asio::awaitable<void> publish_components(std::shared_ptr<dedivu_duze::supervisor::Supervisor> supervisor,
                                                std::shared_ptr<Snapshots> snapshots, common::Clock& clock);
// "spend" of the ledger file `ledger`, read incrementally.
boost::asio::awaitable<void> publish_spend(std::filesystem::path ledger, Spending spending,
                                           std::shared_ptr<Snapshots> snapshots, common::Clock& clock);
boost::asio::awaitable<void> publish_machine(std::filesystem::path home, std::shared_ptr<Snapshots> snapshots,
                                             common::Clock& clock);
boost::asio::awaitable<void> publish_dashboards(std::filesystem::path state, std::shared_ptr<Snapshots> snapshots,
                                                common::Clock& clock);
// "расписания": what `schedules` gives (the runtime's scheduled jobs); it
// blocks, and a cycle in which it throws leaves the previous document.
using Schedules = std::function<common::json::Json()>;
boost::asio::awaitable<void> publish_schedules(Schedules schedules, std::shared_ptr<Snapshots> snapshots,
                                               common::Clock& clock);

}  // namespace virezov
