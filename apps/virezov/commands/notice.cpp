/*
 * Sends the given text to the owner over Telegram, as set up from the settings and context.
 */
#include "commands/commands.hpp"
#include "telegram/owner.hpp"

namespace virezov {

void сообщить(const Config& settings, const Context& context, std::string_view text) {
  Телеграм::хозяина(settings, context).сказать(text);
}

}  // namespace virezov
