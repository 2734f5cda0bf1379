// The trust commands of `virezov`. Each prints its lines to standard output and
// returns the exit status; failures are thrown for the command line to report.
#pragma once

#include <string_view>

namespace duvovo_zazi::commands {

// `devices`: one line per trusted device, or "список доверенных пуст".
int devices();
// `revoke FINGERPRINT`: removes the devices with exactly this fingerprint.
int revoke(std::string_view fingerprint);

}  // namespace duvovo_zazi::commands
