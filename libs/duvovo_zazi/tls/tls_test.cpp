/*
 * Checks `server_config` end to end: `connect` runs one loopback handshake, with the configuration
 * served by OpenSSL on a thread of its own and a blocking OpenSSL client on the test's thread, and
 * records in `Seen` what the client saw of the certificate and why the server refused. The tests
 * compare this with a public key that libsodium derives from the same seed, with the versions,
 * name and dates expected, and check that the same seed gives the same key from separately made
 * configurations.
 */
#include "duvovo_zazi/tls/tls.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include "common/fd.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::tls {
namespace tls_test {

using Key = std::array<std::uint8_t, 32>;

// Byte i is fill + 7i, modulo 256: seed(3) begins 3, 10, 17, so each fill gives a different seed.
Key seed(std::uint8_t fill) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i * 7);
  return k;
}

// The public key as an independent Ed25519 implementation derives it.
Key public_of(const Key& secret) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init returns 0, or 1 when already initialised, and -1 on failure.
  EXPECT_EQ(sodium_init() >= 0, true);
  // Expands the 32-byte seed the way the server's raw Ed25519 private key does; the first 32 bytes
  // of the result are the public key.
  crypto_sign_seed_keypair(pk, sk, secret.data());
  Key out;
  std::copy(pk, pk + 32, out.begin());
  return out;
}

// When the handshake fails, only `server_error` is filled; every other field keeps its default.
struct Seen {
  bool connected = false;
  int version = 0;
  bool certificate_asked = false;
  Key leaf_key{};
  int leaf_type = 0;
  long x509_version = -1;
  std::vector<std::string> dns_names;
  std::time_t not_before = 0, not_after = 0;
  std::string server_error;  // why the server refused, when it did
};

std::time_t to_time(const ASN1_TIME* t) {
  struct tm tm {};
  // The fields come out in UTC; timegm, unlike mktime, does not apply the local time zone.
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

// One TLS connection on 127.0.0.1 from an OpenSSL client limited to the given
// versions, served by a server that uses the configuration under test.
Seen connect(boost::asio::ssl::context& server, int min_version, int max_version) {
  std::signal(SIGPIPE, SIG_IGN);  // a refused peer may have hung up already
  testsupport::Bound listener = testsupport::bind_loopback();
  EXPECT_TRUE(listener.fd);
  EXPECT_EQ(::listen(listener.fd.get(), 1), 0);

  Seen seen;
  // Accepts exactly one connection. This thread writes only `server_error` and the client only the
  // other fields; the join before `seen` is returned orders both.
  std::thread serve([&] {
    common::Fd fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    SSL* ssl = SSL_new(server.native_handle());
    SSL_set_fd(ssl, fd.get());
    // On success the server sends its close_notify; on failure it keeps the reason of the oldest
    // queued error.
    if (SSL_accept(ssl) == 1) {
      SSL_shutdown(ssl);
    } else if (const char* why = ERR_reason_error_string(ERR_peek_error())) {
      seen.server_error = why;
    }
    // OpenSSL's error queue is per thread, so each side clears its own.
    ERR_clear_error();
    SSL_free(ssl);
  });

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  // Old versions need the lowest security level to be offered at all.
  if (max_version < TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The callback below cannot capture, since it must convert to a function pointer, so it reaches
  // `seen` through the context's app data.
  SSL_CTX_set_app_data(ctx, &seen);
  SSL_CTX_set_client_cert_cb(ctx, [](SSL* s, X509**, EVP_PKEY**) {
    static_cast<Seen*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)))->certificate_asked = true;
    // Runs only when the server asks for a certificate; returning 0 sends none.
    return 0;
  });
  // A blocking socket: the client's handshake runs to its end in one call.
  common::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener.port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd.get());
  SSL_set_tlsext_host_name(ssl, "ambrel-brain1");
  if (SSL_connect(ssl) == 1) {
    seen.connected = true;
    seen.version = SSL_version(ssl);
    // The get1 call returns a reference freed by X509_free below; the get0 key belongs to the
    // certificate.
    X509* leaf = SSL_get1_peer_certificate(ssl);
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    seen.leaf_type = EVP_PKEY_get_base_id(key);
    std::size_t n = seen.leaf_key.size();
    // `n` goes in as the buffer's size and comes out as the bytes written, 32 for Ed25519.
    EVP_PKEY_get_raw_public_key(key, seen.leaf_key.data(), &n);
    // Zero-based, as X509_VERSION_3 is too.
    seen.x509_version = X509_get_version(leaf);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      // Any other kind of name is still recorded, so an unexpected entry makes the list comparison
      // fail.
      if (g->type == GEN_DNS)
        seen.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                    ASN1_STRING_length(g->d.dNSName));
      else seen.dns_names.emplace_back("(not a DNS name)");
    }
    GENERAL_NAMES_free(names);
    seen.not_before = to_time(X509_get0_notBefore(leaf));
    seen.not_after = to_time(X509_get0_notAfter(leaf));
    X509_free(leaf);
  }
  ERR_clear_error();
  SSL_free(ssl);
  fd.reset();
  SSL_CTX_free(ctx);
  serve.join();
  return seen;
}

TEST(Tls, HandshakesPresentTheLinkKeyAndRefuseOldVersions) {
  Key secret = seed(3);
  auto config = server_config(secret);

  struct Case {
    const char* what;
    int min, max;
    bool served;
    int version;
  };
  const Case cases[] = {
      {"TLS 1.3 offered", TLS1_2_VERSION, TLS1_3_VERSION, true, TLS1_3_VERSION},
      {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, true, TLS1_3_VERSION},
      {"TLS 1.2 only", TLS1_2_VERSION, TLS1_2_VERSION, true, TLS1_2_VERSION},
      {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, false, 0},
      {"TLS 1.0 only", TLS1_VERSION, TLS1_VERSION, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen = connect(*config, c.min, c.max);
    ASSERT_EQ(seen.connected, c.served);
    if (!c.served) {
      // The reason OpenSSL's server gives when every version the client offers is below its
      // minimum.
      EXPECT_EQ(seen.server_error, "unsupported protocol");
      continue;
    }
    EXPECT_EQ(seen.version, c.version);
    EXPECT_FALSE(seen.certificate_asked);
    EXPECT_EQ(seen.leaf_type, EVP_PKEY_ED25519);
    EXPECT_EQ(seen.leaf_key, public_of(secret));
    EXPECT_EQ(seen.x509_version, X509_VERSION_3);
    EXPECT_EQ(seen.dns_names, std::vector<std::string>{"ambrel-brain1"});
    EXPECT_EQ(seen.not_before, 157766400);   // 1975-01-01 00:00:00 UTC
    EXPECT_EQ(seen.not_after, 67090118400);  // 4096-01-01 00:00:00 UTC
  }
}

TEST(Tls, TheKeyFollowsTheIdentityAcrossRestarts) {
  Key a = seed(1), b = seed(2);
  // Goes through the Identity overload, which passes the identity's secret to the same function.
  auto first = server_config(identity::Identity::from_secret(a));
  auto again = server_config(identity::Identity::from_secret(a));  // the next start, same identity
  auto other = server_config(b);
  Seen s1 = connect(*first, TLS1_2_VERSION, TLS1_3_VERSION);
  Seen s2 = connect(*again, TLS1_2_VERSION, TLS1_3_VERSION);
  Seen s3 = connect(*other, TLS1_2_VERSION, TLS1_3_VERSION);
  // Each configuration derives its key afresh from the seed, so equal seeds give equal keys.
  EXPECT_EQ(s1.leaf_key, s2.leaf_key);
  EXPECT_EQ(s3.leaf_key, public_of(b));
  EXPECT_NE(s1.leaf_key, s3.leaf_key);
}

}  // namespace tls_test
}  // namespace duvovo_zazi::tls
