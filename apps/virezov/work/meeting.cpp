#include "work/meeting.hpp"

#include <memory>
#include <utility>

namespace virezov {

common::work::Kinds meeting_kinds(dedivu_duze::config::Config settings, dedivu_duze::context::Paths paths) {
  auto config = std::make_shared<const dedivu_duze::config::Config>(std::move(settings));
  auto folders = std::make_shared<const dedivu_duze::context::Paths>(std::move(paths));
  using Handler = bool (*)(const dedivu_duze::config::Config&, const dedivu_duze::context::Paths&,
                           const duvovo_zazi::queue::Item&, const Answer&);
  auto kind = [config, folders](Handler handler) -> common::work::Handler {
    return [config, folders, handler](const common::work::Task& task, const common::work::Say& say) {
      duvovo_zazi::queue::Item item;
      item.id = task.id;
      item.kind = task.kind;
      item.payload = task.payload;
      item.attempts = task.attempts;
      return handler(*config, *folders, item, [&say](std::string_view, std::string_view text) { say(text, true); });
    };
  };
  return {{"transcribe", kind(transcribe)}, {"meeting.remember", kind(remember)}};
}

}  // namespace virezov
