/*
 * Creates certificates in a temporary directory and serves GET requests over TLS on a loopback
 * port. Each request's path is recorded and looked up in a table filled by put, redirect and
 * publish. The constructor returns once the server loop runs, and the destructor stops the loop
 * and joins its thread.
 */
#include "fakes/update_server.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "fakes/listen.hpp"

#include "common/sha256.hpp"
#include "support/certs.hpp"

namespace fakes {

UpdateServer::UpdateServer() {
  // The certificate files must exist before the server loads them. dir_ is declared before
  // server_, so it is built first and removed last.
  testsupport::make_certificates(dir_.path());
  server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
  // is_valid is false when the certificate or key cannot be loaded.
  if (!server_->is_valid()) throw std::runtime_error("the fake update server cannot load its certificate");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(m_);
    requests_.push_back(req.path);
    // Paths are matched in httplib's decoded form, without the query string.
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = it->second.status;
    // Only redirect entries carry a location, and their body is empty.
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
  // A later put or redirect on the same path replaces the earlier answer.
  answers_[path] = Answer{status, std::move(body), {}};
}

void UpdateServer::redirect(const std::string& path, std::string location) {
  std::lock_guard g(m_);
  answers_[path] = Answer{302, {}, std::move(location)};
}

void UpdateServer::publish(std::string_view channel, std::string executable) {
  std::string base = fmt::format("/{}/virezov", channel);
  // The digest is computed before the executable is moved away. For channel "beta", the paths are
  // "/beta/virezov.sha256" and "/beta/virezov".
  put(base + ".sha256", common::Sha256::hex_of(executable) + "  virezov\n");
  put(base, std::move(executable));
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

// This clears only the record of requests. The answers stay.
void UpdateServer::clear_requests() {
  std::lock_guard g(m_);
  requests_.clear();
}

}  // namespace fakes
