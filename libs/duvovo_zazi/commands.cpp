/*
 * Both commands read the trusted list from the state directory. `devices` only prints it; `revoke`
 * removes entries and writes the list back.
 */
#include "duvovo_zazi/commands.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "common/out.hpp"
#include "common/unicode.hpp"
#include "duvovo_zazi/link.hpp"

namespace duvovo_zazi::commands {

void devices(const std::filesystem::path& state) {
  auto list = dedivu_duze::link::load_trust(state);
  if (list.devices.empty()) {
    common::out::line("список доверенных пуст");
    return;
  }
  for (const auto& t : list.devices)
    common::out::line("{}  {} {}", t.fingerprint(), common::unicode::pad_right(t.device.name, 20),
                      pair::debug(t.device.role));
}

void revoke(const std::filesystem::path& state, std::string_view fingerprint) {
  auto list = dedivu_duze::link::load_trust(state);
  // An unknown fingerprint throws before the save, so the stored list stays as it was.
  if (!list.revoke(fingerprint))
    throw std::runtime_error(fmt::format("такого устройства в списке нет: {}", fingerprint));
  dedivu_duze::link::save_trust(state, list);
  common::out::line("отозвано: {}", fingerprint);
}

}  // namespace duvovo_zazi::commands
