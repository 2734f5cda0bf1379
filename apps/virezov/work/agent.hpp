// The daemon's side of the agent: building the agent, and the "agent.message"
// work handler.
//
// `brain` talks to the runtime's gateway when the runtime's device identity
// can be loaded, else (with a warning on standard error) through the runtime's
// slower command line. The local tier gets the settings' `local_model`, or the
// runtime profile's "local" agent model.
//
// `ask` runs on a blocking worker of the work executor: it asks the agent the
// item's question (conversation "main", source chat) and hands each streamed
// piece and then the final answer to `say`, which sends them to the node that
// delivered the item. `say` must not throw; a send that nobody receives is not
// an error.
#pragma once

#include <functional>
#include <string_view>

#include "ambrel_brain/agent.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/queue/queue.hpp"

namespace virezov {

// Never fails.
ambrel_brain::agent::Agent brain(const dedivu_duze::config::Config& settings);

// One answer message for the item `id`: a streamed piece, or the final answer.
using Say = std::function<void(std::string_view id, std::string_view text, bool final)>;

// True when the item is done (answered, or consumed because it carries no
// text); false when asking failed and the item should be tried again.
bool ask(ambrel_brain::agent::Agent& agent, const duvovo_zazi::queue::Item& item, const Say& say);

}  // namespace virezov
