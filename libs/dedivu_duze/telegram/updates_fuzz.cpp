// Fuzz target: a getUpdates reply from the network gives a batch, none, or the
// bot's own error; every update in it gives a sender and an update id or none,
// and the sender, when there is one, is a decimal number.
#include <cstdint>
#include <string_view>

#include "dedivu_duze/telegram/guestbot.hpp"

namespace gb = dedivu_duze::guestbot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<gb::Json>> batch;
  try {
    batch = gb::read_updates(body);
  } catch (const gb::Error&) {
    return 0;
  }
  if (!batch) return 0;
  for (const auto& update : *batch) {
    (void)gb::update_id(update);
    if (auto who = gb::sender(update)) {
      if (who->empty()) __builtin_trap();
      for (std::size_t i = (*who)[0] == '-' ? 1 : 0; i < who->size(); ++i)
        if ((*who)[i] < '0' || (*who)[i] > '9') __builtin_trap();
    }
  }
  return 0;
}
