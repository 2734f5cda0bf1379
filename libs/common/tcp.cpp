#include "common/tcp.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/thread.hpp"

namespace common::tcp {

namespace {

using Steady = std::chrono::steady_clock;

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

// getaddrinfo on a thread of its own, so that a slow name server cannot hold the
// caller past its deadline; an answer that comes too late is thrown away.
struct Lookup {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* list = nullptr;
};

// Resolves `host` and `port` for a TCP connect. Returns 0 (and fills `out`), a
// getaddrinfo error, or EAI_AGAIN with `timed_out` set at the deadline.
int resolve(const std::string& host, const std::string& port, Steady::time_point deadline, AddrInfo& out,
            bool& timed_out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &out.list);
  if (rc != EAI_NONAME) return rc;  // a number needs no name server
  out.list = nullptr;

  auto lookup = std::make_shared<Lookup>();
  thread::detach("name-lookup", [lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::lock_guard g(lookup->m);
    if (lookup->abandoned) {
      if (rc == 0) ::freeaddrinfo(list);
    } else {
      lookup->rc = rc;
      lookup->list = rc == 0 ? list : nullptr;
    }
    lookup->done = true;
    lookup->done_cv.notify_all();
  });

  std::unique_lock l(lookup->m);
  if (!lookup->done_cv.wait_until(l, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    timed_out = true;
    return EAI_AGAIN;
  }
  out.list = lookup->list;
  return lookup->rc;
}

std::string resolve_error(int rc) { return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc); }

// One connect attempt: 0 when connected (the socket in `out`), else an errno
// value (ETIMEDOUT at the deadline).
int connect_one(const addrinfo& ai, Steady::time_point deadline, common::Fd& out) {
  common::Fd sock(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!sock) return errno;
  int fd = sock.get();
  auto connected = [&] {
    out = std::move(sock);
    return 0;
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return connected();
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err == 0 ? connected() : err;
  }
}

}  // namespace

Connected connect(const std::string& host, const std::string& port, Steady::time_point deadline) {
  AddrInfo found;
  bool timed_out = false;
  int rc = resolve(host, port, deadline, found, timed_out);
  if (timed_out) return {Connected::Outcome::TimedOut, {}, {}};
  if (rc != 0) return {Connected::Outcome::Failed, {}, resolve_error(rc)};

  int err = ENOENT;
  for (const addrinfo* ai = found.list; ai; ai = ai->ai_next) {
    common::Fd fd;
    err = connect_one(*ai, deadline, fd);
    if (err == 0) return {Connected::Outcome::Connected, std::move(fd), {}};
    if (err == ETIMEDOUT && Steady::now() >= deadline) return {Connected::Outcome::TimedOut, {}, {}};
  }
  return {Connected::Outcome::Failed, {}, std::strerror(err)};
}

}  // namespace common::tcp
