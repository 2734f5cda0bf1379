/*
 * Generates a test certificate authority and a server certificate signed by it by running the
 * openssl program three times: first a self-signed CA, then a server key with a signing request,
 * then the signature over that request. The server's extensions come from a small file written
 * between the second and third steps.
 */
#include "support/certs.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "support/testsupport.hpp"

namespace testsupport {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  // The message names the subcommand, for example "openssl req failed:", followed by openssl's
  // standard error.
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

}  // namespace

void make_certificates(const std::filesystem::path& dir) {
  auto p = [&](const char* name) { return (dir / name).string(); };
  // The authority is self-signed in one step, with critical CA and key-signing usages so it can
  // sign the server certificate.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
           "/CN=virezov test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", p("ca.key"), "-out", p("ca.pem")});
  // This only makes the server key and an unsigned request. The extensions are not requested here;
  // they are added at signing time from server.ext.
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
           "-keyout", p("server.key"), "-out", p("server.csr")});
  write_file(dir / "server.ext",
             "basicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // -CAcreateserial lets the signing step create its serial-number file itself.
  openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
           "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem")});
}

}  // namespace testsupport
