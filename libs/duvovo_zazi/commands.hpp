// The trust commands of `virezov`. Each prints its lines to standard output;
// failures are thrown for the command line to report (exit status 1).
#pragma once

#include <string_view>

namespace duvovo_zazi::commands {

// `devices`: one line per trusted device, or "список доверенных пуст".
void devices();
// `revoke FINGERPRINT`: removes the devices with exactly this fingerprint.
void revoke(std::string_view fingerprint);

}  // namespace duvovo_zazi::commands
