/*
 * Reads token counts and the answering model out of a runtime's JSON answer, and runs each
 * question through Agent. ask_streaming picks a tier with the router, streams the reply from the
 * brain and, for a paid tier, costs it at the asked model's price. It adds that cost to the budget
 * under its lock, then appends a ledger entry after the lock is released. The budget and its mutex
 * live together behind a pointer because std::mutex cannot be moved, and with_models moves the
 * whole Agent.
 */
#include "ambrel_brain/agent.hpp"

#include <fmt/format.h>

#include "ambrel_brain/answer.hpp"
#include "common/json.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace ambrel_brain::agent {

using nlohmann::json;

namespace {

// Absent, non-object, negative, fractional or string counts all read as 0, so -1, 2.5 and "3" each
// give 0.
std::uint64_t count(const json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  return it != usage.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::optional<Usage> find_usage(const json& v) {
  if (v.is_object()) {
    if (auto u = v.find("usage"); u != v.end()) {
      Usage found{count(*u, "input"), count(*u, "output"), count(*u, "cacheRead")};
      // Every member is searched afterwards as well, so a "usage" holding only zeros is skipped
      // but its own nested "usage" can still win: {"usage":{"input":0,"usage":{"output":4}}} gives
      // {0,4,0}.
      if (found != Usage{}) return found;
    }
    // nlohmann::json keeps object keys sorted, so this walks them in ascending order.
    for (const auto& item : v.items())
      if (auto found = find_usage(item.value())) return found;
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (auto found = find_usage(item)) return found;
  }
  return std::nullopt;
}

}  // namespace

Usage usage_from_response(std::string_view answer) {
  try {
    // Any exception from parsing or the search gives all-zero usage instead of propagating.
    return find_usage(answer::parse(answer)).value_or(Usage{});
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> model_from_response(std::string_view answer) {
  json doc;
  try {
    doc = answer::parse(answer);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json* meta = common::json::find(doc, {"result", "meta", "agentMeta"});
  const json* model = common::json::find(meta, {"model"});
  if (!model || !model->is_string()) return std::nullopt;
  const json* provider = common::json::find(meta, {"provider"});
  // A provider that is not a string is ignored, so {"model":"m","provider":7} gives "m".
  if (provider && provider->is_string())
    return fmt::format("{}/{}", provider->get_ref<const std::string&>(), model->get_ref<const std::string&>());
  return model->get<std::string>();
}

Agent::Agent(std::unique_ptr<Brain> brain, std::filesystem::path ledger, const common::Clock& clock)
    : models_(models::Models::defaults()),
      brain_(std::move(brain)),
      budget_(std::make_unique<Guarded>(clock)),
      ledger_(std::move(ledger)),
      clock_(&clock) {}

Agent Agent::with_models(models::Models models) && {
  models_ = std::move(models);
  return std::move(*this);
}

Answer Agent::ask_streaming(const session::SessionKey& key, const router::Request& request, budget::Source source,
                            const Brain::OnDelta& on_delta) {
  auto [tier, reason] = router::choose(request);
  const models::Model* model = nullptr;
  switch (tier) {
    case router::Tier::Main: model = &models_.main; break;
    case router::Tier::Strong: model = &models_.strong; break;
    case router::Tier::Local:
      // Thrown before the brain is called, so nothing is streamed or booked.
      if (!models_.local) throw Error::no_local_model(reason);
      model = &*models_.local;
      break;
  }

  // A brain Error leaves the function here, before any cost is recorded.
  Reply reply = brain_->stream(key, request.text, *model, on_delta);

  double cost = 0;
  if (tier != router::Tier::Local) {
    {
      std::lock_guard lock(budget_->mutex);
      cost = budget_->budget.record(source, model->price, reply.usage);
    }
    std::string_view id = model->id;
    // The text before the first '/', or the whole id when it has none, since substr(0, npos) takes
    // everything.
    std::string_view provider = id.substr(0, id.find('/'));
    dedivu_duze::spend::spent(dedivu_duze::spend::Ledger{ledger_, *clock_}, budget::ledger_source(source), provider, id,
                              "", cost);
  }

  return Answer{std::move(reply.text),
                reply.model.value_or(model->id),
                model->id,
                std::move(reason),
                reply.latency_ms,
                cost,
                tier};
}

Answer Agent::ask(const session::SessionKey& key, const router::Request& request, budget::Source source) {
  return ask_streaming(key, request, source, [](std::string_view) {});
}

budget::Spending Agent::spending() const {
  std::lock_guard lock(budget_->mutex);
  return budget_->budget.state();
}

}  // namespace ambrel_brain::agent
