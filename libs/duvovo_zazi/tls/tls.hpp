// The link listener's TLS server configuration, made in memory at start-up from
// the link identity's Ed25519 secret:
//   - a self-signed X.509 v3 certificate whose key is the identity's key, with
//     the brain's TLS name as its one DNS name, valid 1975-01-01 to 4096-01-01
//     (UTC); it is never written anywhere;
//   - TLS 1.2 and 1.3 only, the library's default suites and groups, no ALPN;
//   - no client certificate is asked for: a node proves itself inside the session.
// The context is immutable once made and shared by every connection.
#pragma once

#include <memory>
#include <string_view>

#include "duvovo_zazi/bytes.hpp"
#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/labels.hpp"

namespace boost::asio::ssl {
class context;
}

namespace duvovo_zazi::tls {

// The DNS name in the certificate; a node expects exactly this name.
inline constexpr std::string_view name = labels::brain;

// From the identity's 32-byte Ed25519 seed. Throws std::runtime_error with
// OpenSSL's error text when the key, certificate or context cannot be made.
std::shared_ptr<boost::asio::ssl::context> server_config(const Bytes32& secret);
inline std::shared_ptr<boost::asio::ssl::context> server_config(const identity::Identity& id) {
  return server_config(id.secret());
}

}  // namespace duvovo_zazi::tls
