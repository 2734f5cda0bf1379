#include "fakes/update_server.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "fakes/listen.hpp"

#include "common/sha256.hpp"

namespace fakes {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run(argv);
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

// A fresh authority and a server certificate for 127.0.0.1 and localhost,
// both P-256, valid for two days.
void make_certificates(const fs::path& dir) {
  auto p = [&](const char* name) { return (dir / name).string(); };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
           "-subj", "/CN=virezov test authority", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", p("ca.key"), "-out", p("ca.pem")});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
           "/CN=127.0.0.1", "-keyout", p("server.key"), "-out", p("server.csr")});
  testsupport::write_file(dir / "server.ext",
                          "basicConstraints=CA:FALSE\n"
                          "extendedKeyUsage=serverAuth\n"
                          "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
           "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem")});
}

}  // namespace

UpdateServer::UpdateServer() {
  make_certificates(dir_.path());
  server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
  if (!server_->is_valid()) throw std::runtime_error("the fake update server cannot load its certificate");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(m_);
    requests_.push_back(req.path);
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = it->second.status;
    if (!it->second.location.empty()) res.set_header("Location", it->second.location);
    res.set_content(it->second.body, "application/octet-stream");
  });
  port_ = listen_on_loopback(*server_, thread_, "the fake update server");
}

UpdateServer::~UpdateServer() {
  server_->stop();
  thread_.join();
}

std::string UpdateServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

fs::path UpdateServer::ca_file() const { return dir_ / "ca.pem"; }

void UpdateServer::put(const std::string& path, std::string body, int status) {
  std::lock_guard g(m_);
  answers_[path] = Answer{status, std::move(body), {}};
}

void UpdateServer::redirect(const std::string& path, std::string location) {
  std::lock_guard g(m_);
  answers_[path] = Answer{302, {}, std::move(location)};
}

void UpdateServer::publish(std::string_view channel, std::string executable) {
  std::string base = fmt::format("/{}/virezov", channel);
  put(base + ".sha256", common::Sha256::hex_of(executable) + "  virezov\n");
  put(base, std::move(executable));
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

void UpdateServer::clear_requests() {
  std::lock_guard g(m_);
  requests_.clear();
}

}  // namespace fakes
