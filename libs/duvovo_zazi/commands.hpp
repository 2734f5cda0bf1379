// The trust commands of `virezov`. Each prints its lines to standard output;
// failures are thrown for the command line to report (exit status 1).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dedivu_duze/config.hpp"

namespace duvovo_zazi::commands {

// `devices`: one line per trusted device, or "список доверенных пуст".
void devices();
// `revoke FINGERPRINT`: removes the devices with exactly this fingerprint.
void revoke(std::string_view fingerprint);

// Starts the LAN advertisement of this Mac under `name` for the link port; the
// returned handle withdraws it when the last copy goes. Throws when it cannot.
using StartBeacon = std::function<std::shared_ptr<void>(const std::string& name, std::uint16_t link_port)>;

// `pair`: shows a six-digit code, waits on the pairing port (the link port
// plus one) for one PC to prove it, adds it to the trusted list and prints
// this Mac's public key for it.
boost::asio::awaitable<void> pair(const dedivu_duze::config::Config& settings, StartBeacon start_beacon);

}  // namespace duvovo_zazi::commands
