#include "telegram/guest.hpp"

#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "telegram/owner.hpp"

namespace virezov {

namespace guestbot = dedivu_duze::guestbot;
namespace config = dedivu_duze::config;
namespace secrets = dedivu_duze::secrets;

guestbot::Setup guest_setup(guestbot::Handler handle) {
  guestbot::Setup setup;
  setup.api = owner_api();
  setup.last_dir = guestbot::last_dir(config::state_dir());
  setup.token = []() -> std::optional<std::string> {
    auto found = secrets::lookup("GUEST_BOT_TOKEN");
    if (found.kind != secrets::Lookup::Kind::Found) return std::nullopt;
    return std::move(found.value);
  };
  // Read at every update, so edits of the people list apply from the next one on.
  setup.people = [] { return config::Config::load(config::path()).who_can(); };
  setup.handle = std::move(handle);
  return setup;
}

void guest_bot(guestbot::Handler handle) {
  const guestbot::Setup setup = guest_setup(std::move(handle));
  for (;;) guestbot::serve(setup);
}

}  // namespace virezov
