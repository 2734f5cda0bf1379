// Not in this build yet: replace this file with the Telegram notice to the owner.
#include "commands/commands.hpp"

namespace virezov {

void сообщить(const Config&, std::string_view) { throw NotBuilt("сообщения в телеграм недоступны в этой сборке"); }

}  // namespace virezov
