/*
 * Builds a Google calendar client from the context, and applies the calendar changes a model's
 * answer asks for. apply_calendar parses the changes and applies each one on a blocking thread. It
 * reports failure when the answer holds no changes or when every change failed, and success
 * otherwise.
 */
#include "jobs/calendar.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/blocking.hpp"
#include "common/unicode_line.hpp"

namespace virezov {

namespace gcal = dedivu_duze::gcal;

gcal::Google google(const dedivu_duze::context::Context& context) {
  gcal::Google g;
  g.state = context.paths.state;
  g.client = context.http.factory();
  g.oauth = context.services.google_oauth;
  g.calendar = context.services.google_calendar;
  return g;
}

// Keeps only the first line of the answer, with 200 as the limit passed to first_line, for the
// error text.
std::string first_line(std::string_view text) { return common::unicode::first_line(text, 200); }

boost::asio::awaitable<Outcome> apply_calendar(std::string answer, gcal::Google google) {
  auto changes = gcal::changes_from_answer(answer);
  if (!changes) co_return Outcome{false, "мозг не вернул изменения календаря. Ответ: " + first_line(answer)};
  if (changes->empty()) co_return Outcome{true, "календарь менять не пришлось"};

  std::vector<std::string> done;
  std::vector<std::string> failed;
  // Each change is tried on its own, so one failure does not stop the rest. Only the top-level
  // what() of that failure is recorded.
  co_await common::blocking([&] {
    for (const auto& change : *changes) {
      try {
        gcal::apply(google, change);
        done.push_back(change.describe());
      } catch (const std::exception& e) {
        failed.push_back(fmt::format("{}: {}", change.describe(), e.what()));
      }
    }
  });
  if (failed.empty()) co_return Outcome{true, fmt::format("{}", fmt::join(done, "; "))};
  if (done.empty()) co_return Outcome{false, fmt::format("{}", fmt::join(failed, "; "))};
  // For example, two done and one failed give "A; B. Не вышло: C: reason", still counted as
  // success.
  co_return Outcome{true, fmt::format("{}. Не вышло: {}", fmt::join(done, "; "), fmt::join(failed, "; "))};
}

}  // namespace virezov
