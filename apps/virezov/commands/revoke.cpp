#include "commands/commands.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/commands.hpp"

namespace virezov {

void revoke(const std::string& fingerprint) {
  duvovo_zazi::commands::revoke(dedivu_duze::config::state_dir(), fingerprint);
}

}  // namespace virezov
