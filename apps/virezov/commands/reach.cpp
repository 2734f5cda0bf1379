/*
 * Fills a shoot Среда from the run's context: the fal queue, the elevenlabs service, a new HTTP
 * client from the factory, the state folder and the tool places. It keeps only a pointer to the
 * context's clock, so the context must outlive the result.
 */
#include "zizada_vazuvora/shoot/reach.hpp"
#include "commands/commands.hpp"
#include "dedivu_duze/spending/fal.hpp"

namespace virezov {

zizada_vazuvora::shoot::Среда среда(const Context& context) {
  zizada_vazuvora::shoot::Среда out;
  out.fal = dedivu_duze::fal::queue(context);
  out.elevenlabs = context.services.elevenlabs;
  out.client = context.http.factory();
  out.clock = &context.clock;
  out.state = context.paths.state;
  out.places = {context.paths.tools_runtime, context.paths.local_app_data};
  return out;
}

}  // namespace virezov
