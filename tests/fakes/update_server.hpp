// The update server, faked: an HTTPS server on 127.0.0.1 (a port the system
// picks) whose certificate is signed by a certificate authority made for this
// server alone. Clients trust it through VIREZOV_CA_FILE = ca_file(); point
// them at it with AMBREL_HOST = host().
//
// It answers GET of the paths it was given, and 404 to every other path. Every
// request's path is recorded, in order. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/testsupport.hpp"

namespace httplib {
class SSLServer;
}

namespace fakes {

namespace fs = std::filesystem;

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string host() const;  // "127.0.0.1:{port}"
  fs::path ca_file() const;  // PEM of the authority that signed the server's certificate

  // Answers GET `path` with `status` and `body`.
  void put(const std::string& path, std::string body, int status = 200);
  // Answers GET `path` with a 302 to `location`.
  void redirect(const std::string& path, std::string location);
  // Publishes `executable` on `channel`: "/{channel}/virezov" and the digest
  // file "/{channel}/virezov.sha256" holding "{sha256 hex}  virezov\n".
  void publish(std::string_view channel, std::string executable);

  std::vector<std::string> requests() const;
  void clear_requests();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };

  testsupport::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
};

}  // namespace fakes
