#include "commands/commands.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

awaitable<void> pair(const Config& settings) {
  co_await duvovo_zazi::commands::pair(settings, [](const std::string&, std::uint16_t) -> std::shared_ptr<void> {
    throw std::runtime_error("объявление в сети не собрано");
  });
}

}  // namespace virezov
