#include "dedivu_duze/spending/fal_queue.hpp"

#include <utility>

#include <fmt/format.h>

namespace dedivu_duze::fal {

// ---- errors -----------------------------------------------------------------

Error::Error(Kind kind, std::string text, std::uint16_t status, std::string body)
    : std::runtime_error(std::move(text)), kind_(kind), status_(status), body_(std::move(body)) {}

Error Error::no_key() { return Error(Kind::NoKey, fmt::format("ключ {} не задан", domain), 0, {}); }
Error Error::refused(std::uint16_t status, std::string body) {
  auto text = fmt::format("{} ответил {}: {}", domain, status, body);
  return Error(Kind::Refused, std::move(text), status, std::move(body));
}
Error Error::timeout() {
  return Error(Kind::Timeout, fmt::format("{} не прислал результат за отведённое время", domain), 0, {});
}
Error Error::net(std::string_view error) {
  return Error(Kind::Net, fmt::format("сеть: {}", error), 0, std::string(error));
}
Error Error::over_budget(std::string text) {
  auto copy = text;
  return Error(Kind::OverBudget, std::move(copy), 0, std::move(text));
}

Queue queue(const context::Context& context) {
  return Queue{context.paths.state, context.services.fal_queue, context.services.fal_pause, context.http.factory(),
               &context.clock};
}

// ---- shared steps -----------------------------------------------------------

net::Client client_for(const net::ClientFactory& make, std::chrono::seconds timeout) {
  try {
    return make(timeout);
  } catch (const net::Error& e) {
    throw Error::net(e.what());
  }
}

bool two_hundred(long status) { return status >= 200 && status <= 299; }

spend::Ledger ledger(const Queue& q) { return spend::Ledger{spend::path(q.state), *q.clock}; }

spend::Бронь hold(const Queue& q) {
  try {
    return spend::замок(q.state);
  } catch (const spend::Отказ& e) {
    throw Error::over_budget(e.what());
  }
}

void step(const Queue& q, std::string_view name) {
  if (q.step) q.step(name);
}

}  // namespace dedivu_duze::fal
