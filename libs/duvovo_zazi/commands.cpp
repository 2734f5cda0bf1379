#include "duvovo_zazi/commands.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "common/out.hpp"
#include "duvovo_zazi/link.hpp"

namespace duvovo_zazi::commands {

namespace {

// Pads to `width` characters (code points, not bytes); longer text stays whole.
std::string pad(const std::string& s, std::size_t width) {
  std::size_t chars = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

}  // namespace

void devices(const std::filesystem::path& state) {
  auto list = dedivu_duze::link::load_trust(state);
  if (list.devices.empty()) {
    common::out::line("список доверенных пуст");
    return;
  }
  for (const auto& t : list.devices)
    common::out::line("{}  {} {}", t.fingerprint(), pad(t.device.name, 20), pair::debug(t.device.role));
}

void revoke(const std::filesystem::path& state, std::string_view fingerprint) {
  auto list = dedivu_duze::link::load_trust(state);
  if (!list.revoke(fingerprint)) throw std::runtime_error(fmt::format("такого устройства в списке нет: {}", fingerprint));
  dedivu_duze::link::save_trust(state, list);
  common::out::line("отозвано: {}", fingerprint);
}

}  // namespace duvovo_zazi::commands
