/*
 * Passes the state folder and fingerprint unchanged to duvovo_zazi's revoke.
 */
#include "commands/commands.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

void revoke(const fs::path& state, const std::string& fingerprint) {
  duvovo_zazi::commands::revoke(state, fingerprint);
}

}  // namespace virezov
