// Certificates for TLS servers that tests stand up.
#pragma once

#include <filesystem>

namespace testsupport {

// Makes, in `dir`, a fresh authority "ca.pem" (with "ca.key") and a server
// certificate "server.pem" with its key "server.key" for 127.0.0.1 and
// localhost, signed by that authority; both P-256, valid for two days. Clients
// that trust "ca.pem" accept the server. Needs the `openssl` program.
void make_certificates(const std::filesystem::path& dir);

}  // namespace testsupport
