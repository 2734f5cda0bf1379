// A real IMAP server for tests: Debian's dovecot, started with a configuration
// of its own in a temporary folder (Maildir, password file, log, certificate
// made by make_certificates for 127.0.0.1 and localhost). Under root the mail
// processes run as the package's "dovecot" and "dovenull" users; otherwise as
// the caller. The server is stopped (its process group killed) when the object
// goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/testsupport.hpp"

namespace common::child {
class Child;
}

namespace testsupport {

class Dovecot {
 public:
  struct Options {
    std::optional<std::uint16_t> imaps_port;  // TLS from the first byte
    std::optional<std::uint16_t> imap_port;   // plain; offers STARTTLS when `tls`
    bool tls = true;                          // false: no TLS at all, plain logins allowed
    std::string user = "owner";
    std::string password = "пароль-почты";
  };

  // True when the dovecot program is installed.
  static bool installed();

  explicit Dovecot(Options options);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Puts a letter into new/ of a folder ("" is INBOX); the folder is made.
  void deliver(const std::string& folder, const std::string& file_name, const std::string& bytes);
  void make_folder(const std::string& folder);
  // Every letter's file name in cur/ and new/ of the folder ("name:2,FLAGS" once
  // the server has seen it).
  std::vector<std::string> files(const std::string& folder) const;

  // Starts the server and waits until its ports accept connections.
  void start();

  std::filesystem::path ca_file() const;
  std::string log() const;

 private:
  std::filesystem::path folder_path(const std::string& folder) const;
  void own(const std::filesystem::path& path) const;

  Options options_;
  TempDir dir_;
  unsigned uid_ = 0, gid_ = 0;
  std::unique_ptr<common::child::Child> server_;
};

// Runs `body` on a thread of its own inside a new network namespace whose
// loopback is up, so that it may bind any port (993 too) without meeting other
// programs. False, and `body` not run, when the system refuses the namespace.
// An exception thrown by `body` is thrown again here.
bool in_own_network(const std::function<void()>& body);

}  // namespace testsupport
