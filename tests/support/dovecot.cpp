/*
 * Prepares a private dovecot instance in a temporary folder and runs it as a foreground child. The
 * constructor picks the users to run as, makes certificates, the mail root and a password file,
 * and writes the configuration. Mail helpers create Maildir folders and files and, under root,
 * hand them to the mail uid and gid so the server can use them. start() must come after the
 * constructor. It waits for each configured port, and the destructor kills the server if it was
 * started. in_own_network is independent: it runs a callback in a fresh network namespace on a
 * separate thread.
 */
#include "support/dovecot.hpp"

#include <chrono>
#include <exception>
#include <fstream>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/child.hpp"
#include "common/fd.hpp"
#include "common/tcp.hpp"
#include "common/thread.hpp"
#include "support/certs.hpp"

namespace testsupport {

namespace fs = std::filesystem;

bool Dovecot::installed() { return fs::exists("/usr/sbin/dovecot"); }

Dovecot::Dovecot(Options options) : options_(std::move(options)) {
  std::string login_user, internal_user;
  if (::geteuid() == 0) {
    // The login processes refuse to run as root; the package made these users.
    const passwd* pw = ::getpwnam("dovecot");
    if (!pw || !::getpwnam("dovenull")) throw std::runtime_error("the dovecot users are missing");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    login_user = "dovenull";
    internal_user = "dovecot";
    // The mode 0755 on the temporary folder lets the unprivileged dovecot users reach the files
    // inside it.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  } else {
    // Without root every role runs as the caller, with the caller's own uid and gid as the mail
    // owner.
    uid_ = ::getuid();
    gid_ = ::getgid();
    const passwd* pw = ::getpwuid(uid_);
    if (!pw) throw std::runtime_error("no user name for this uid");
    login_user = internal_user = pw->pw_name;
  }
  const group* gr = ::getgrgid(gid_);
  if (!gr) throw std::runtime_error("no group name for the mail gid");

  make_certificates(dir_.path());
  fs::create_directories(dir_ / "run");
  make_folder("");
  // This is one passwd-file line with the mail root as home. For example:
  // "owner:{PLAIN}secret:1000:1000::/tmp/x/mail::".
  write_file(dir_ / "passwd", options_.user + ":{PLAIN}" + options_.password + ":" + std::to_string(uid_) + ":" +
                                  std::to_string(gid_) + "::" + (dir_ / "mail").string() + "::\n");

  std::string d = dir_.path().string();
  // Every path dovecot writes to lies under the temporary folder. first_valid_uid and
  // first_valid_gid of 0 let the mail owner be root when the tests run as root.
  std::string conf = "base_dir = " + d +
                     "/run\n"
                     "state_dir = " +
                     d +
                     "/run/state\n"
                     "log_path = " +
                     d +
                     "/dovecot.log\n"
                     "info_log_path = " +
                     d +
                     "/dovecot.log\n"
                     "default_internal_user = " +
                     internal_user +
                     "\n"
                     "default_internal_group = " +
                     gr->gr_name +
                     "\n"
                     "default_login_user = " +
                     login_user +
                     "\n"
                     "first_valid_uid = 0\n"
                     "first_valid_gid = 0\n"
                     "protocols = imap\n"
                     "listen = 127.0.0.1\n"
                     "auth_verbose = yes\n"
                     "mail_location = maildir:" +
                     d +
                     "/mail:LAYOUT=fs\n"
                     "passdb {\n  driver = passwd-file\n  args = " +
                     d +
                     "/passwd\n}\n"
                     "userdb {\n  driver = passwd-file\n  args = " +
                     d + "/passwd\n}\n";
  // Without TLS, plaintext logins must be allowed explicitly, or a plain IMAP login would be
  // refused.
  if (options_.tls) conf += "ssl = yes\nssl_cert = <" + d + "/server.pem\nssl_key = <" + d + "/server.key\n";
  else conf += "ssl = no\ndisable_plaintext_auth = no\n";
  // Empty chroot settings keep these services out of a chroot.
  conf += "service anvil {\n  chroot =\n}\nservice imap-login {\n  chroot =\n";
  // An unset port is written as 0, and start() does not wait on a listener without a configured
  // port.
  conf += "  inet_listener imap {\n    port = " + std::to_string(options_.imap_port.value_or(0)) + "\n  }\n";
  conf += "  inet_listener imaps {\n    port = " + std::to_string(options_.imaps_port.value_or(0)) + "\n";
  if (options_.tls) conf += "    ssl = yes\n";
  conf += "  }\n}\n";
  write_file(dir_ / "dovecot.conf", conf);
}

Dovecot::~Dovecot() {
  // Only a started server is killed, since start() is what creates `server_`.
  if (server_) server_->kill();
}

fs::path Dovecot::folder_path(const std::string& folder) const {
  // The empty folder name maps to the mail root itself, which is INBOX.
  return folder.empty() ? dir_ / "mail" : dir_ / "mail" / folder;
}

void Dovecot::own(const fs::path& path) const {
  // Ownership is only changed under root. Otherwise the caller already owns everything, and a
  // failed chown throws.
  if (::geteuid() == 0 && ::chown(path.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown failed");
}

void Dovecot::make_folder(const std::string& folder) {
  fs::path root = folder_path(folder);
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(root / sub);
  // This hands over every folder from the target up to, but not including, the temporary folder.
  // For "a/b" that is mail/a/b, mail/a and mail, so the server can enter each level.
  for (fs::path p = root; p != dir_.path(); p = p.parent_path()) own(p);
  for (const char* sub : {"cur", "new", "tmp"}) own(root / sub);
}

void Dovecot::deliver(const std::string& folder, const std::string& file_name, const std::string& bytes) {
  make_folder(folder);
  fs::path file = folder_path(folder) / "new" / file_name;
  // The file is written by this process and then handed to the mail owner, like the folders.
  write_file(file, bytes);
  own(file);
}

std::vector<std::string> Dovecot::files(const std::string& folder) const {
  std::vector<std::string> out;
  for (const char* sub : {"cur", "new"})
    for (const auto& e : fs::directory_iterator(folder_path(folder) / sub)) out.push_back(e.path().filename().string());
  return out;
}

void Dovecot::start() {
  // -F keeps dovecot in the foreground, so the spawned child is the master process itself. Output
  // is discarded because the log goes to dovecot.log.
  common::child::Command cmd{.program = "/usr/sbin/dovecot", .args = {"-F", "-c", (dir_ / "dovecot.conf").string()}};
  cmd.out = common::child::Stdio::Null;
  cmd.err = common::child::Stdio::Null;
  server_ = std::make_unique<common::child::Child>(common::child::spawn(cmd));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both ports share the single 20-second deadline.
  for (auto port : {options_.imaps_port, options_.imap_port}) {
    if (!port) continue;
    // The master binds before it forks the login processes: wait for the port.
    while (common::tcp::connect("127.0.0.1", std::to_string(*port), deadline).outcome !=
           common::tcp::Connected::Outcome::Connected) {
      // A master that has already exited will never open the port, so startup fails with the log
      // instead of waiting out the deadline.
      if (server_->try_wait() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("dovecot did not start: " + log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

fs::path Dovecot::ca_file() const { return dir_ / "ca.pem"; }

std::string Dovecot::log() const {
  std::ifstream f(dir_ / "dovecot.log");
  // An absent log reads as an empty string.
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

bool in_own_network(const std::function<void()>& body) {
  bool entered = false;
  std::exception_ptr failure;
  std::thread t = common::thread::start("own-network", [&] {
    // A namespace belongs to the thread that made it, and to what it starts.
    if (::unshare(CLONE_NEWNET) != 0) return;
    common::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    // The loopback of a new network namespace starts down, so it is brought up before `body` needs
    // 127.0.0.1.
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // The flags are read first so that only IFF_UP is added to the current ones.
    bool up = s && ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0);
    // The socket is only needed for the ioctls and is closed before `body` runs.
    s.reset();
    if (!up) return;
    entered = true;
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
  return entered;
}

}  // namespace testsupport
