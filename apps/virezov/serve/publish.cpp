#include "serve/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/blocking.hpp"
#include "dedivu_duze/components/hardware.hpp"
#include "dedivu_duze/dashboards/dashboards.hpp"
#include "serve/loops.hpp"

namespace virezov {

namespace asio = boost::asio;
namespace spend = dedivu_duze::spend;
using common::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLogLines = 40;

Json totals(const std::vector<spend::Total>& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back({{"name", t.name}, {"usd", t.usd}, {"times", t.times}});
  return out;
}

// Runs one cycle; a cycle that throws leaves the documents it had not put yet.
template <class F>
asio::awaitable<void> cycle(F f) {
  try {
    co_await common::blocking(std::move(f));
  } catch (const std::exception&) {
  }
}

}  // namespace

void put_components(dedivu_duze::supervisor::Supervisor& supervisor, Snapshots& snapshots) {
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
    logs[v.id] = std::move(lines);
  }
  snapshots.put("logs", std::move(logs));
}

void put_machine(Snapshots& snapshots) {
  if (auto z = dedivu_duze::hardware::занятость()) snapshots.put("машина", dedivu_duze::hardware::to_json(*z));
}

void put_dashboards(Snapshots& snapshots) {
  Json pages = Json::array();
  try {
    pages = dedivu_duze::dashboards::to_json(dedivu_duze::dashboards::all());
  } catch (const std::exception&) {
  }
  snapshots.put("дашборды", std::move(pages));
  if (auto s = dedivu_duze::dashboards::showcase()) snapshots.put("витрина", dedivu_duze::dashboards::to_json(*s));
}

void LedgerTail::reset() {
  totals_ = {};
  source_at_.clear();
  provider_at_.clear();
  offset_ = 0;
}

void LedgerTail::add(const spend::Entry& e) {
  auto count = [&e](std::vector<spend::Total>& list, std::unordered_map<std::string, std::size_t>& at,
                    std::string name) {
    auto [it, fresh] = at.try_emplace(name, list.size());
    if (fresh) list.push_back(spend::Total{std::move(name), 0, 0});
    auto& t = list[it->second];
    t.usd += e.usd;
    ++t.times;
  };
  totals_.sum += e.usd;
  count(totals_.by_source, source_at_, std::string(spend::tag(e.source)));
  count(totals_.by_provider, provider_at_, e.provider);
}

const LedgerTail::Totals& LedgerTail::since(std::int64_t from) {
  struct stat st {};
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    reset();
    mtime_ns_ = -1;
    return totals_;
  }
  const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Another file in its place, a shorter file, a change that added nothing
  // (rewritten in place) or another period: totalled again from the start.
  const bool replaced = st.st_dev != dev_ || st.st_ino != ino_ || size < offset_ ||
                        (size == offset_ && mtime_ns != mtime_ns_) || from != from_;
  if (replaced) reset();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mtime_ns_ = mtime_ns;
  from_ = from;

  // Block by block; a line cut by a block's end is carried into the next. Only
  // whole lines count: a line still being appended is read next time.
  std::string text;
  std::uint64_t at = offset_;
  while (at < size) {
    std::size_t carried = text.size();
    text.resize(carried + static_cast<std::size_t>(std::min<std::uint64_t>(block_, size - at)));
    ssize_t n = ::pread(fd, text.data() + carried, text.size() - carried, static_cast<off_t>(at));
    if (n <= 0) break;
    text.resize(carried + static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    std::string_view rest(text);
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      if (auto e = spend::from_line(rest.substr(0, nl)); e && e->at >= from) add(*e);
      offset_ += nl + 1;
    }
    text.erase(0, text.size() - rest.size());
  }
  ::close(fd);
  return totals_;
}

namespace {

std::vector<spend::Total> largest_first(std::vector<spend::Total> list) {
  std::stable_sort(list.begin(), list.end(), [](const spend::Total& a, const spend::Total& b) { return a.usd > b.usd; });
  return list;
}

}  // namespace

void put_spend(LedgerTail& ledger, const Spending& spending, Snapshots& snapshots, const common::Clock& clock) {
  const auto& month = ledger.since(spend::month_start(clock));
  Json doc = Json::object();
  doc["spending"] = spending ? spending() : Json(nullptr);
  doc["ours"] = month.sum;
  doc["by_source"] = totals(largest_first(month.by_source));
  doc["by_provider"] = totals(largest_first(month.by_provider));
  snapshots.put("spend", std::move(doc));
}

asio::awaitable<void> publish_spend(Spending spending, std::shared_ptr<Snapshots> snapshots, common::Clock& clock) {
  LedgerTail ledger(spend::path());
  for (;;) {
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

asio::awaitable<void> publish_machine(std::shared_ptr<Snapshots> snapshots, common::Clock& clock) {
  for (;;) {
    co_await cycle([&] { put_machine(*snapshots); });
    co_await sleep_for(clock, 10s);
  }
}

asio::awaitable<void> publish_dashboards(std::shared_ptr<Snapshots> snapshots, common::Clock& clock) {
  for (;;) {
    co_await cycle([&] { put_dashboards(*snapshots); });
    co_await sleep_for(clock, 10s);
  }
}

asio::awaitable<void> publish_schedules(Schedules schedules, std::shared_ptr<Snapshots> snapshots,
                                        common::Clock& clock) {
  for (;;) {
    co_await cycle([&] { snapshots->put("расписания", schedules()); });
    co_await sleep_for(clock, 60s);
  }
}

}  // namespace virezov
