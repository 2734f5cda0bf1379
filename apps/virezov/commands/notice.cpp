#include "commands/commands.hpp"
#include "telegram/owner.hpp"

namespace virezov {

void сообщить(const Config& settings, std::string_view text) { Телеграм::хозяина(settings).сказать(text); }

}  // namespace virezov
