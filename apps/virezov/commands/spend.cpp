// `spend`: where the money went, from the ledger and the pending fal tickets.
// The ledger is read once, as a stream: its length does not change the
// memory the report needs.
#include <algorithm>
#include <cstdint>

#include "commands/commands.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace virezov {

void spend_command(const fs::path& state, const common::Clock& clock) {
  namespace spend = dedivu_duze::spend;
  using common::out::line;
  using common::unicode::pad_right;
  // Request ids come from the service, model names from the settings and
  // notes from whoever booked: shown with their control characters escaped,
  // so none can break a line or drive the terminal.
  using common::unicode::printable;

  const std::int64_t month_start = spend::month_start(clock);
  const std::int64_t now = spend::now(clock);
  const std::int64_t day_start = now >= 86400 ? now - 86400 : 0;
  double day = 0;
  spend::Tally month;
  spend::each(spend::path(state), std::min(month_start, day_start), [&](spend::Entry&& e) {
    if (e.at >= day_start) day += e.usd;
    if (e.at >= month_start) month.add(e);
  });

  line("за сутки: {:.2f} $", day);
  line("с начала месяца: {:.2f} $", month.sum());

  if (auto totals = month.by_source(); !totals.empty()) {
    line("");
    line("на что:");
    for (const auto& t : totals) line("  {} {:.2f} $  ({} раз)", pad_right(t.name, 16), t.usd, t.times);
  }
  if (auto totals = month.by_provider(); !totals.empty()) {
    line("");
    line("кому:");
    for (const auto& t : totals) line("  {} {:.2f} $", pad_right(t.name, 16), t.usd);
  }
  if (auto open = month.unresolved(); !open.empty()) {
    line("");
    line("исход неизвестен ({} шт., {:.2f} $) — эти запросы ушли, а результата никто не получил:", open.size(),
         spend::sum(open));
    for (const auto& e : open)
      line("  {} {:.2f} $  {}", pad_right(e.request ? printable(*e.request) : "без идентификатора", 40), e.usd,
           printable(e.note));
    line("  Сверьте их со счётом провайдера: пересчитать эту сумму у себя нечем.");
  }
  if (auto tickets = dedivu_duze::fal::open_tickets(state); !tickets.empty()) {
    line("");
    line("в очереди fal ({} шт.) — их можно досмотреть без повторной оплаты: `virezov queue`", tickets.size());
    for (const auto& t : tickets)
      line("  {} {}  {}", pad_right(printable(t.request_id), 40), printable(t.model), printable(t.note));
  }
}

}  // namespace virezov
