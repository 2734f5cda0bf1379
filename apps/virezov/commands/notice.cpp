#include "commands/commands.hpp"
#include "telegram/owner.hpp"

namespace virezov {

void сообщить(const Config& settings, const Paths& paths, std::string_view text) {
  Телеграм::хозяина(settings, paths).сказать(text);
}

}  // namespace virezov
