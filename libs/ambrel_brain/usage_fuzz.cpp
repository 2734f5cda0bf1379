// Fuzz target: the agent runtime's files as the usage collector reads them.
// The input holds, cut at NUL bytes: a session transcript file; rows of the
// `transcript_events` table, one per line as "session<TAB>seq<TAB>event";
// the runtime's session index; and the collector's own seen-state file.
//
// A seen state that reads is written and read back as the same state; one
// that does not is refused with a positioned error (and the pass then books
// nothing). What a pass returns is what it wrote to the ledger; a second pass
// over the same files books nothing; a line appended to the transcript
// afterwards is booked once, by itself.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string_view>

#include <sqlite3.h>

#include "ambrel_brain/runtime.hpp"
#include "ambrel_brain/usage.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fuzz_check.hpp"

namespace {
namespace usage = ambrel_brain::usage;
namespace spend = dedivu_duze::spend;
namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The table as the runtime keeps it; a seq that is no whole number is stored as text.
void write_rows(const fs::path& file, std::string_view rows) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fuzz::fault("cannot create a database");
  // A scratch file: no journal and no fsync, one transaction.
  sqlite3_exec(db,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
               "CREATE TABLE transcript_events (session_id TEXT, seq INTEGER, event_json TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO transcript_events VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (auto line : fuzz::split(rows, '\n')) {
    auto parts = fuzz::split(line, '\t');
    if (parts.size() < 3) continue;
    sqlite3_bind_text(insert, 1, parts[0].data(), static_cast<int>(parts[0].size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, parts[1].data(), static_cast<int>(parts[1].size()), SQLITE_TRANSIENT);
    std::string_view event = line.substr(parts[0].size() + parts[1].size() + 2);
    sqlite3_bind_text(insert, 3, event.data(), static_cast<int>(event.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double ledger_sum(const fs::path& state) { return spend::sum(spend::since(spend::path(state), INT64_MIN)); }

bool same(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split(fuzz::text(data, size));
  parts.resize(std::max<std::size_t>(parts.size(), 4));
  std::string_view transcript = parts[0], rows = parts[1], index = parts[2], seen_text = parts[3];
  bool has_index = parts[2].data() != nullptr, has_seen = parts[3].data() != nullptr;

  fs::path state = fuzz::fresh("state");
  static common::ManualClock clock;
  fs::path profile = fuzz::fresh("profile");
  fs::path sessions = profile / ambrel_brain::runtime::kAgentsFolder / "main" / ambrel_brain::runtime::kSessionsFolder;
  write(sessions / "s1.jsonl", transcript);
  if (!rows.empty()) write_rows(profile / ambrel_brain::runtime::kAgentsFolder / "main" / "memory.sqlite", rows);
  if (has_index) write(sessions / ambrel_brain::runtime::kSessionIndex, index);

  bool books = true;
  if (has_seen) {
    try {
      auto seen = usage::Seen::parse(common::files::skip_bom(seen_text));
      fuzz::check(usage::Seen::parse(seen.to_text()) == seen, "a seen state does not read back");
    } catch (const common::json::Error& e) {
      fuzz::positioned(e, common::files::skip_bom(seen_text));
      books = false;
    }
    write(usage::seen_path(state), seen_text);
  }

  double first = usage::collect(profile, state, clock);
  fuzz::check(std::isfinite(first) && first >= 0, "a pass booked no sensible sum");
  fuzz::check(books || first == 0, "a pass without a readable seen state booked");
  fuzz::check(same(ledger_sum(state), first), "a pass returned other than it booked");
  auto written = usage::Seen::parse(common::files::read(usage::seen_path(state)));
  fuzz::check(usage::Seen::parse(written.to_text()) == written, "the seen state written does not read back");

  double second = usage::collect(profile, state, clock);
  fuzz::check(second == 0, "a second pass booked again");
  fuzz::check(same(ledger_sum(state), first), "a second pass changed the ledger");

  // One more whole line: booked once, by itself (unless the transcript is the
  // daemon's own session or its last line is still unfinished).
  if (!has_index && (transcript.empty() || transcript.ends_with('\n'))) {
    std::string line =
        R"({"message":{"role":"assistant","model":"claude-sonnet","usage":{"input":1000,"output":100}}})";
    std::ofstream(sessions / "s1.jsonl", std::ios::binary | std::ios::app) << line << '\n';
    double third = usage::collect(profile, state, clock);
    fuzz::check(same(third, (3 * 1000 + 15 * 100) / 1e6), "an appended line was not booked once by itself");
  }
  return 0;
}
