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

const std::vector<spend::Entry>& LedgerTail::since(std::int64_t from) {
  struct stat st {};
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    entries_.clear();
    offset_ = 0;
    mtime_ns_ = -1;
    return entries_;
  }
  const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Another file in its place, a shorter file, or a change that added nothing
  // (rewritten in place): read it again from the start.
  const bool replaced = st.st_dev != dev_ || st.st_ino != ino_ || size < offset_ ||
                        (size == offset_ && mtime_ns != mtime_ns_) || from < from_;
  if (replaced) {
    entries_.clear();
    offset_ = 0;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mtime_ns_ = mtime_ns;
  from_ = from;
  std::erase_if(entries_, [&](const spend::Entry& e) { return e.at < from; });

  if (size > offset_) {
    std::string text(size - offset_, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(offset_ + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // Only whole lines: a line still being appended is read next time.
    std::size_t end = text.rfind('\n');
    if (end != std::string::npos) {
      std::string_view rest(text.data(), end + 1);
      while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        if (auto e = spend::from_line(rest.substr(0, nl)); e && e->at >= from) entries_.push_back(std::move(*e));
        rest.remove_prefix(nl + 1);
      }
      offset_ += end + 1;
    }
  }
  ::close(fd);
  return entries_;
}

void put_spend(LedgerTail& ledger, const Spending& spending, Snapshots& snapshots, const common::Clock& clock) {
  const auto& month = ledger.since(spend::month_start(clock));
  Json doc = Json::object();
  doc["spending"] = spending ? spending() : Json(nullptr);
  doc["ours"] = spend::sum(month);
  doc["by_source"] = totals(spend::by_source(month));
  doc["by_provider"] = totals(spend::by_provider(month));
  snapshots.put("spend", std::move(doc));
}

asio::awaitable<void> publish_components(std::shared_ptr<dedivu_duze::supervisor::Supervisor> supervisor,
                                         std::shared_ptr<Snapshots> snapshots, common::Clock& clock) {
  for (;;) {
    co_await cycle([&] { put_components(*supervisor, *snapshots); });
    co_await sleep_for(clock, 5s);
  }
}

asio::awaitable<void> publish_spend(Spending spending, std::shared_ptr<Snapshots> snapshots, common::Clock& clock) {
  LedgerTail ledger(spend::path());
  for (;;) {
    try {
      put_spend(ledger, spending, *snapshots, clock);
    } catch (const std::exception&) {
    }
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

}  // namespace virezov
