/*
 * Builds the server's TLS context from a 32-byte Ed25519 seed: the seed becomes the key, the key
 * signs its own X.509 v3 certificate for `name`, and both go into an OpenSSL server context for
 * TLS 1.2 to 1.3 that an asio context then takes over. Every OpenSSL call passes through `check`,
 * which turns a zero or negative result or a null pointer into a std::runtime_error with OpenSSL's
 * text, while `Owned` frees what was made so far when one of them throws.
 */
#include "duvovo_zazi/tls/tls.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace duvovo_zazi::tls {

namespace {

// OpenSSL's own text for what failed, as it stands.
[[noreturn]] void fail() {
  // Only the oldest queued error is reported; the clear drops the rest so they cannot surface in a
  // later, unrelated call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) throw std::runtime_error("OpenSSL failed without an error");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error(text);
}

// OpenSSL's int-returning calls give 1 on success and 0 or a negative value on failure.
void check(int ok) {
  if (ok <= 0) fail();
}

template <class T>
T* check(T* p) {
  if (p == nullptr) fail();
  return p;
}

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<X509> self_signed(EVP_PKEY* key) {
  Owned<X509> cert(check(X509_new()));
  check(X509_set_version(cert.get(), X509_VERSION_3));

  // A random positive 127-bit serial: no two starts hand out the same one.
  Owned<BIGNUM> serial(check(BN_new()));
  // With BN_RAND_TOP_ANY no top bit is forced, so the value lies below 2^127 and its DER integer
  // never needs more than 16 bytes.
  check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
  // The bool becomes 1 or 0 for `check`; the integer is written into the certificate's own serial
  // field.
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr);

  check(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z"));
  check(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"));

  const std::string dns(name);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns.c_str()), -1,
                                   -1, 0));
  // Issuer and subject are the same name, so the certificate is self-issued, and the key below
  // signs it.
  check(X509_set_issuer_name(cert.get(), subject));
  check(X509_set_pubkey(cert.get(), key));

  // The extension is built from config text, here "DNS:" followed by the name.
  Owned<X509_EXTENSION> san(check(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + dns).c_str())));
  check(X509_add_ext(cert.get(), san.get(), -1));

  // Ed25519 signs the whole message itself: no separate digest.
  check(X509_sign(cert.get(), key, nullptr));
  return cert;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> server_config(const Bytes32& secret) {
  // Clears any earlier leftovers so that `fail` reports an error raised by this call.
  ERR_clear_error();
  Owned<EVP_PKEY> key(check(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size())));
  Owned<X509> cert = self_signed(key.get());

  Owned<SSL_CTX> ctx(check(SSL_CTX_new(TLS_server_method())));
  check(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION));
  check(SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION));
  check(SSL_CTX_use_certificate(ctx.get(), cert.get()));
  check(SSL_CTX_use_PrivateKey(ctx.get(), key.get()));
  // Fails when the certificate's public key does not belong to the private key.
  check(SSL_CTX_check_private_key(ctx.get()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  // The asio context takes the OpenSSL context over and frees it.
  auto out = std::make_shared<boost::asio::ssl::context>(ctx.get());
  // Released only after make_shared has succeeded, so a throw there still frees the OpenSSL
  // context.
  ctx.release();
  return out;
}

}  // namespace duvovo_zazi::tls
