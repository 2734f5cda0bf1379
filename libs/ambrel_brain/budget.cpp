/*
 * Prices an answer's token counts in US dollars and keeps this month's totals per asking source in
 * memory. `record` rolls the totals over whenever the clock's "YYYY-MM" differs from the stored
 * month. `state` copies the totals under their text keys and sums them into the published
 * `Spending` view.
 */
#include "ambrel_brain/budget.hpp"

#include <chrono>

#include <fmt/format.h>

namespace ambrel_brain::budget {

std::string_view key(Source s) {
  switch (s) {
    case Source::Chat: return "chat";
    case Source::Meetings: return "meetings";
    case Source::Transcription: return "transcription";
  }
  // Reached only by a value outside the three enumerators, which is then counted as chat.
  return "chat";
}

dedivu_duze::spend::Source ledger_source(Source s) {
  using L = dedivu_duze::spend::Source;
  switch (s) {
    case Source::Chat: return L::Chat;
    case Source::Meetings: return L::Jobs;
    case Source::Transcription: return L::Meetings;
  }
  return L::Chat;
}

std::string current_month(const common::Clock& clock) {
  using namespace std::chrono;
  auto now = clock.now();
  // A clock before 1970 is read as the epoch, so the month is then "1970-01".
  if (now < system_clock::time_point{}) now = system_clock::time_point{};
  year_month_day date{floor<days>(now)};
  return fmt::format("{:04}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()));
}

common::json::OrderedJson Spending::to_json() const {
  common::json::OrderedJson j = common::json::OrderedJson::object();
  j["spent"] = spent;
  j["limit"] = 0.0;
  j["share"] = 0.0;
  j["by_source"] = common::json::OrderedJson::object();
  for (const auto& [k, usd] : by_source) j["by_source"][k] = usd;
  j["cloud_allowed"] = true;
  j["warning"] = nullptr;
  return j;
}

Budget::Budget(const common::Clock& clock) : clock_(&clock), month_(current_month(clock)) {}

double Budget::record(Source source, const models::Price& price, const Usage& usage) {
  // Only `record` compares months, so a past month's totals stay visible through `state` until the
  // next answer is recorded.
  if (auto now = current_month(*clock_); now != month_) {
    by_source_.clear();
    month_ = std::move(now);
  }
  // Prices are per million tokens. An input price of 3 with 2000 tokens and an output price of 15
  // with 1000 tokens cost (6000 + 15000) / 1000000 = 0.021.
  double cost = (price.input * static_cast<double>(usage.input) + price.output * static_cast<double>(usage.output) +
                 price.cache * static_cast<double>(usage.cache_read)) /
                1'000'000.0;
  by_source_[source] += cost;
  return cost;
}

Spending Budget::state() const {
  Spending s;
  // Keys ascend in the map, and the sum is taken in that order.
  for (const auto& [source, usd] : by_source_) s.by_source[std::string(key(source))] = usd;
  for (const auto& [k, usd] : s.by_source) s.spent += usd;
  return s;
}

}  // namespace ambrel_brain::budget
