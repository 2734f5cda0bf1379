// Test helpers of the component tests: a state folder of their own and a
// socket on a free port of 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "dedivu_duze/components/process.hpp"
#include "dedivu_duze/settings/paths.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::testing {

// A state folder of our own, with a keychain stand-in that answers.
struct Machine {
  testsupport::TempDir dir;
  std::filesystem::path state = dir / "state";
  testsupport::EnvGuard keychain{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  testsupport::EnvGuard keychain_mode{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  Machine() { std::filesystem::create_directories(state); }
  // The context's folders: home and data beside the state folder.
  context::Paths paths() const { return context::Paths::with(dir / "home", state, dir / "data"); }
  // How the components launch their children here: the state folder's "bin"
  // and secrets, and `search_path` as the daemon's own PATH.
  process::Launch launch(std::optional<std::string> search_path = std::nullopt) const {
    return {state / "bin", state, std::move(search_path)};
  }
};

// A socket bound to a free port of 127.0.0.1; listening, or closed so that the
// port refuses connections.
class Port {
 public:
  explicit Port(bool listen, int backlog = 16) {
    fd_ = common::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (listen) EXPECT_EQ(::listen(fd_.get(), backlog), 0);  // never accepts: connects complete, requests stall
    else close();
  }
  int port() const { return port_; }
  // A connection is waiting to be accepted (a listening port).
  bool called() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return fd_ && ::poll(&p, 1, 0) == 1;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void close() { fd_.reset(); }

 private:
  common::Fd fd_;
  int port_ = 0;
};

}  // namespace dedivu_duze::testing
