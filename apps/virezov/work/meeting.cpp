/*
 * Builds the two meeting work kinds, "transcribe" and "meeting.remember", for the executor's
 * table. The settings and context are taken by value and moved into shared const objects that
 * every handler copy captures, so the returned handlers stay valid after this call returns. Each
 * kind adapts a four-argument handler to the executor's task-and-say shape.
 */
#include "work/meeting.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace virezov {

common::work::Kinds meeting_kinds(dedivu_duze::config::Config settings, dedivu_duze::context::Context context,
                                  zizada_vazuvora::transcribe::Limits limits) {
  using dedivu_duze::context::Context;
  auto config = std::make_shared<const dedivu_duze::config::Config>(std::move(settings));
  auto shared = std::make_shared<const Context>(std::move(context));
  using Handler =
      std::function<bool(const dedivu_duze::config::Config&, const Context&, const common::work::Task&, const Answer&)>;
  auto kind = [config, shared](Handler handler) -> common::work::Handler {
    return [config, shared, handler](const common::work::Task& task, const common::work::Say& say) {
      // The answer's id is dropped and the text is sent as say(text, true); `say` is held by
      // reference, so the adapter must not outlive this call.
      return handler(*config, *shared, task, [&say](std::string_view, std::string_view text) { say(text, true); });
    };
  };
  auto transcribe_in = [limits](const dedivu_duze::config::Config& s, const Context& c, const common::work::Task& item,
                                const Answer& answer) { return transcribe(s, c.paths, item, answer, limits); };
  return {{"transcribe", kind(transcribe_in)}, {"meeting.remember", kind(remember)}};
}

}  // namespace virezov
