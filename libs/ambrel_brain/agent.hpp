// The agent as the rest of the daemon asks it: `Agent` routes each question to
// a model tier (router.hpp), asks the runtime through a `Brain`, works out what
// a paid answer cost from the token counts the runtime reports, adds it to the
// month's totals (budget.hpp) and books it in the spending ledger.
//
// Also here: what a runtime answer says beyond its text, the token counts and
// the model that answered. Neither reader fails: unreadable answers give zero
// usage and no model.
//
// Thread safety: an Agent may be asked from several threads at once; its
// budget lock is held only while a cost is recorded or the totals are read,
// never while the runtime is asked. Calls block their thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel_brain/brain.hpp"
#include "ambrel_brain/budget.hpp"
#include "ambrel_brain/models.hpp"
#include "ambrel_brain/router.hpp"
#include "ambrel_brain/session.hpp"
#include "common/clock.hpp"

namespace ambrel_brain::agent {

// The first "usage" object, searched depth-first (object values in ascending
// key order, arrays in order), whose "input", "output" or "cacheRead" is a
// non-zero count; counts that are not non-negative integers read as 0.
Usage usage_from_response(std::string_view answer);

// "result" → "meta" → "agentMeta" → "model", with "{provider}/" in front when
// the same "agentMeta" names a provider.
std::optional<std::string> model_from_response(std::string_view answer);

struct Answer {
  std::string text;
  std::string model;   // the model that answered: the runtime's word, else `asked`
  std::string asked;   // the id of the tier's model that was asked
  std::string reason;  // why the router chose the tier
  std::uint64_t latency_ms = 0;
  double cost = 0;  // US dollars; 0 for the local tier
  router::Tier tier = router::Tier::Main;
};

class Agent {
 public:
  // `Models::defaults()` and an empty budget for the clock's current month;
  // paid answers are booked in the ledger file `ledger`, stamped by `clock`.
  // The clock must outlive the agent.
  Agent(std::unique_ptr<Brain> brain, std::filesystem::path ledger, const common::Clock& clock);
  // The same agent with its models replaced.
  Agent with_models(models::Models models) &&;

  // Routes and asks; `on_delta` gets the streamed pieces. A paid answer's cost
  // is added to the totals at the asked tier's price (also when the runtime
  // says another model answered) and booked in the ledger under the source's
  // ledger source. Throws Error: the brain's, unchanged (nothing booked), or
  // Error::no_local_model when the router chose the local tier and there is
  // none (the brain is not asked).
  Answer ask_streaming(const session::SessionKey& key, const router::Request& request, budget::Source source,
                       const Brain::OnDelta& on_delta);
  Answer ask(const session::SessionKey& key, const router::Request& request, budget::Source source);

  budget::Spending spending() const;

  const models::Models& models() const { return models_; }
  Brain& brain() { return *brain_; }

 private:
  struct Guarded {
    explicit Guarded(const common::Clock& clock) : budget(clock) {}
    mutable std::mutex mutex;
    budget::Budget budget;
  };
  models::Models models_;
  std::unique_ptr<Brain> brain_;
  std::unique_ptr<Guarded> budget_;
  std::filesystem::path ledger_;
  const common::Clock* clock_;
};

}  // namespace ambrel_brain::agent
