#include "commands/commands.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

void devices() { duvovo_zazi::commands::devices(); }

}  // namespace virezov
