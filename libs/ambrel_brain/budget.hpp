// The month's paid spending of one agent, kept in memory and never saved (the
// spending ledger is the durable record), and the view of it the daemon
// publishes.
//
// Not thread-safe by itself: the agent holds it behind its budget mutex.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ambrel_brain/brain.hpp"
#include "ambrel_brain/models.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace ambrel_brain::budget {

// Who asked.
enum class Source { Chat, Meetings, Transcription };
// Its key in the totals: "chat", "meetings", "transcription".
std::string_view key(Source s);
// The ledger source its paid answers are booked under: chat, jobs (for
// Meetings, the scheduled jobs) and meetings (for Transcription).
dedivu_duze::spend::Source ledger_source(Source s);

// "YYYY-MM" of the clock's UTC date (the epoch when the clock reads earlier).
std::string current_month(const common::Clock& clock = common::Clock::system());

// The published view: {"spent", "limit", "share", "by_source",
// "cloud_allowed", "warning"} in this order. No limit is enforced, so
// "limit" and "share" are 0, "cloud_allowed" true and "warning" null.
struct Spending {
  double spent = 0;                         // the sum of by_source
  std::map<std::string, double> by_source;  // key of each source present → US dollars
  common::json::OrderedJson to_json() const;
  bool operator==(const Spending&) const = default;
};

class Budget {
 public:
  // Empty, for the clock's current month.
  explicit Budget(const common::Clock& clock = common::Clock::system());

  // Adds what an answer cost to this month's totals and returns the cost in US
  // dollars. The first answer of a new month empties the totals first.
  double record(Source source, const models::Price& price, const Usage& usage);
  // The totals as they stand; the month is not rolled over here.
  Spending state() const;

  const std::string& month() const { return month_; }

 private:
  const common::Clock* clock_;
  std::string month_;
  std::map<Source, double> by_source_;
};

}  // namespace ambrel_brain::budget
