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
// an error. `agent_kinds` is the daemon's table entry for it.
#pragma once

#include <memory>

#include "ambrel_brain/agent.hpp"
#include "common/work.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"

namespace virezov {

// The runtime's profile is looked for in the context's home, its programs in
// its runtime folder, its gateway on the context's gateway port (the
// runtime's own when none); the agent books in the ledger of the context's
// state folder, stamped by its clock (which must outlive the agent). Never
// fails.
ambrel_brain::agent::Agent brain(const dedivu_duze::config::Config& settings,
                                 const dedivu_duze::context::Context& context);

// True when the item is done (answered, or consumed because it carries no
// text); false when asking failed and the item should be tried again.
bool ask(ambrel_brain::agent::Agent& agent, const common::work::Task& item, const common::work::Say& say);

// "agent.message", asking `agent`: one client for the daemon's life.
common::work::Kinds agent_kinds(std::shared_ptr<ambrel_brain::agent::Agent> agent);

}  // namespace virezov
