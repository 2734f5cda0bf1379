#include "work/meeting.hpp"

#include <memory>
#include <utility>

namespace virezov {

common::work::Kinds meeting_kinds(dedivu_duze::config::Config settings) {
  auto config = std::make_shared<const dedivu_duze::config::Config>(std::move(settings));
  using Handler = bool (*)(const dedivu_duze::config::Config&, const duvovo_zazi::queue::Item&, const Answer&);
  auto kind = [config](Handler handler) -> common::work::Handler {
    return [config, handler](const common::work::Task& task, const common::work::Say& say) {
      duvovo_zazi::queue::Item item;
      item.id = task.id;
      item.kind = task.kind;
      item.payload = task.payload;
      item.attempts = task.attempts;
      return handler(*config, item, [&say](std::string_view, std::string_view text) { say(text, true); });
    };
  };
  return {{"transcribe", kind(transcribe)}, {"meeting.remember", kind(remember)}};
}

}  // namespace virezov
