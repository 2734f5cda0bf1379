#include "telegram/guest.hpp"

#include <fmt/format.h>

#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/workshop/sample.hpp"
#include "telegram/owner.hpp"

namespace virezov {

namespace guestbot = dedivu_duze::guestbot;
namespace config = dedivu_duze::config;
namespace secrets = dedivu_duze::secrets;

dedivu_duze::guestprompt::Мастерская workshop(const dedivu_duze::context::Context& context) {
  const auto& paths = context.paths;
  dedivu_duze::guestprompt::Мастерская m;
  m.queue = dedivu_duze::fal::queue(context);
  m.text.state = paths.state;
  m.text.anthropic_api = context.services.anthropic;
  m.text.openai_api = context.services.openai;
  m.text.client = context.http.factory();
  m.text.clock = &context.clock;
  m.runtime = paths.runtime;
  m.temp = paths.temp;
  return m;
}

guestbot::Setup guest_setup(const dedivu_duze::context::Context& context, guestbot::Handler handle) {
  const auto& paths = context.paths;
  guestbot::Setup setup;
  setup.api = owner_api(context);
  setup.last_dir = guestbot::last_dir(paths.state);
  setup.token = [state = paths.state]() -> std::optional<std::string> {
    auto found = secrets::lookup(state, "GUEST_BOT_TOKEN");
    if (found.kind != secrets::Lookup::Kind::Found) return std::nullopt;
    return std::move(found.value);
  };
  // Read at every update, so edits of the people list apply from the next one on.
  setup.people = [file = paths.settings_file()] { return config::Config::load(file).who_can(); };
  setup.handle = std::move(handle);
  setup.workshop = std::make_shared<const dedivu_duze::guestprompt::Мастерская>(workshop(context));
  return setup;
}

std::string keep_guests(const common::json::Json& payload, const std::filesystem::path& settings_file) {
  dedivu_duze::people::People people;
  try {
    auto list = payload.is_object() ? payload.find("people") : payload.end();
    if (!payload.is_object() || list == payload.end()) return "список гостей не разобрался";
    // The strict reader: a list with one bad person is refused whole.
    people = dedivu_duze::people::read_people(common::json::parse(list->dump()));
  } catch (const std::exception&) {
    return "список гостей не разобрался";
  }
  try {
    config::Config::edit(settings_file, [&](config::Config& settings) {
      settings.telegram_allow_from = people.ids();
      settings.people = people;
    });
  } catch (const std::exception& e) {
    return fmt::format("список гостей не записался: {}", e.what());
  }
  return fmt::format("гостей на маке: {}", people.list.size());
}

void guest_bot(dedivu_duze::context::Context context, guestbot::Handler handle) {
  const guestbot::Setup setup = guest_setup(context, std::move(handle));
  for (;;) guestbot::serve(setup);
}

common::work::Kinds guest_kinds(std::filesystem::path settings_file) {
  auto keep = [file = std::move(settings_file)](const common::json::Json& payload) {
    return keep_guests(payload, file);
  };
  return {{"guests.set", common::work::answering(std::move(keep))}};
}

}  // namespace virezov
