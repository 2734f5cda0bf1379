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
  using Handler = std::function<bool(const dedivu_duze::config::Config&, const Context&,
                                     const duvovo_zazi::queue::Item&, const Answer&)>;
  auto kind = [config, shared](Handler handler) -> common::work::Handler {
    return [config, shared, handler](const common::work::Task& task, const common::work::Say& say) {
      duvovo_zazi::queue::Item item;
      item.id = task.id;
      item.kind = task.kind;
      item.payload = task.payload;
      item.attempts = task.attempts;
      return handler(*config, *shared, item, [&say](std::string_view, std::string_view text) { say(text, true); });
    };
  };
  auto transcribe_in = [limits](const dedivu_duze::config::Config& s, const Context& c,
                                const duvovo_zazi::queue::Item& item,
                                const Answer& answer) { return transcribe(s, c.paths, item, answer, limits); };
  return {{"transcribe", kind(transcribe_in)}, {"meeting.remember", kind(remember)}};
}

}  // namespace virezov
