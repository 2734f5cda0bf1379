/*
 * Builds the daemon's agent and answers "agent.message" work items with it. brain picks the
 * runtime client (gateway or command line), sets the local model, and ties the agent to the
 * spending ledger and the context's clock. ask reads the item's text, streams the reply through
 * say, and decides whether the item is done. agent_kinds binds ask to one shared agent under that
 * item kind.
 */
#include "work/agent.hpp"

#include <fmt/format.h>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/openvrisk_cli.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/out.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace virezov {

namespace agent = ambrel_brain::agent;
namespace runtime = ambrel_brain::runtime;

agent::Agent brain(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context) {
  std::unique_ptr<ambrel_brain::Brain> client;
  const auto& paths = context.paths;
  const std::uint16_t port = runtime::gateway_port(context.gateway_port);
  const std::filesystem::path& home = paths.home;
  // Any std::exception from loading the identity or creating the gateway client falls back to the
  // command-line client, so a missing identity never stops the build.
  try {
    auto identity = ambrel_brain::gateway::Identity::load(runtime::profile_dir(home) / runtime::kIdentityFolder);
    client = std::make_unique<ambrel_brain::gateway::GatewayBrain>(port, std::move(identity));
  } catch (const std::exception& e) {
    common::out::err("личности устройства у раннтайма нет ({}) — говорю через CLI, это медленно", e.what());
    client = std::make_unique<ambrel_brain::openvrisk::OpenVriskBrain>(
        ambrel_brain::openvrisk::OpenVriskBrain::local(port).with_runtime(paths.runtime).with_home(home));
  }

  auto models = ambrel_brain::models::Models::defaults();
  // The setting wins over the profile; when neither gives a model, the defaults stay without a
  // local tier.
  auto local = settings.local_model ? settings.local_model
                                    : ambrel_brain::models::local_model_from_profile(home, runtime::kProfile);
  if (local) models = ambrel_brain::models::Models::with_local(std::move(models), "local", *local);
  return agent::Agent(std::move(client), dedivu_duze::spend::path(paths.state), context.clock)
      .with_models(std::move(models));
}

bool ask(agent::Agent& a, const common::work::Task& item, const common::work::Say& say) {
  const auto& payload = item.payload;
  // find is only called on an object; any other payload uses end() as the not-found mark.
  auto text = payload.is_object() ? payload.find("text") : payload.end();
  if (!payload.is_object() || text == payload.end() || !text->is_string()) {
    common::out::line("сообщение без текста: {}", item.id);
    // Returning true consumes an item that cannot be answered, so it is never tried again.
    return true;
  }

  agent::Answer answer;
  try {
    answer = a.ask_streaming(ambrel_brain::session::SessionKey{"main"},
                             ambrel_brain::router::Request{text->get<std::string>()},
                             ambrel_brain::budget::Source::Chat, [&](std::string_view piece) { say(piece, false); });
  } catch (const ambrel_brain::Error& e) {
    common::out::err("не ответил ({}): {}", item.id, e.what());
    return false;
  }

  common::out::line("ответ ({}): {}", item.id, answer.text);
  // When the model that answered is not the one asked, the final text gets a note naming both.
  if (answer.model == answer.asked) {
    say(answer.text, true);
  } else {
    say(fmt::format("{}\n\n_Ответила {} вместо {} — та, за которую платим, отказала._", answer.text, answer.model,
                    answer.asked),
        true);
  }
  return true;
}

common::work::Kinds agent_kinds(std::shared_ptr<agent::Agent> agent) {
  // The lambda holds the shared_ptr by value, which keeps the agent alive as long as the table
  // entry.
  return {{"agent.message",
           [agent](const common::work::Task& item, const common::work::Say& say) { return ask(*agent, item, say); }}};
}

}  // namespace virezov
