#include "commands/commands.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

void revoke(const std::string& fingerprint) { duvovo_zazi::commands::revoke(fingerprint); }

}  // namespace virezov
