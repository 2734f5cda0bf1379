// `queue`: fetches the results of the fal requests that were paid for but
// never collected, one ticket after the other. First it books what runs cut
// off mid-submission left unbooked, and names the requests that went out
// with no answer kept: they may have been paid.
#include "commands/commands.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/fal.hpp"

namespace virezov {

void queue_command(const Context& context) {
  namespace fal = dedivu_duze::fal;
  const fs::path& state = context.paths.state;
  const auto q = fal::queue(context);
  for (const auto& e : fal::settle(q))
    common::out::line(
        "без идентификатора ({}) — запрос ушёл, а ответа нет: возможно, он оплачен; {:.2f} $ записаны в расходы "
        "как исход неизвестен",
        common::unicode::printable(e.model), e.usd);
  auto tickets = fal::open_tickets(state);
  if (tickets.empty()) {
    common::out::line("незакрытых запросов нет");
    return;
  }
  const auto key = fal::key(state);
  // The request id, the result's address and the service's error texts come
  // from the service, the model name from the settings: shown with their
  // control characters escaped.
  using common::unicode::printable;
  for (const auto& t : tickets) {
    // The wait may take up to 15 minutes: show which request it is for first.
    common::out::part(fmt::format("{} ({}) — ", printable(t.request_id), printable(t.model)));
    try {
      common::out::line("готово: {}", printable(fal::resume(q, key, t)));
    } catch (const fal::Error& e) {
      common::out::line("пока нет: {}", printable(e.what()));
    }
  }
}

}  // namespace virezov
