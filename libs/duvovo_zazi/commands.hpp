// The trust commands of `virezov`. Each prints its lines to standard output;
// failures are thrown for the command line to report (exit status 1).
//
// Implemented in commands.cpp, and `pair` in pair_command.cpp.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dedivu_duze/settings/config.hpp"

namespace duvovo_zazi::commands {

// `devices`: one line per trusted device, or "список доверенных пуст".
void devices(const std::filesystem::path& state);
// `revoke FINGERPRINT`: removes the devices with exactly this fingerprint.
void revoke(const std::filesystem::path& state, std::string_view fingerprint);

// `pair`: advertises this Mac on the LAN (going on without it when that
// fails), shows a six-digit code, waits on the pairing port (the link port
// plus one) for one PC to prove it, adds it to the trusted list and prints
// this Mac's public key for it.
boost::asio::awaitable<void> pair(const dedivu_duze::config::Config& settings, std::filesystem::path state);

}  // namespace duvovo_zazi::commands
