// A hostile calendar feed through the path of a job run (the secret link, the
// download, the reading): a server on 127.0.0.1 answers the one request with
// the body CASE names, and the run's reason, its wall time and how far the
// process's peak resident memory rose above what it was after a small feed
// read the same way are printed on one line. One case per process, so that
// each peak is its own.
//   huge       200 MiB announced by Content-Length
//   unsized    200 MiB with no length, ended by closing the connection
//   endless    chunked for ever, as fast as the client reads
//   trickle    chunked for ever, one small chunk every 10 ms (TIMEOUT_MS
//              applies: the time limit must hold while the body streams)
//   near       a real feed just under the size limit (31 MiB of past
//              events), which is read
// Usage: feed_limit_bench CASE [TIMEOUT_MS]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "dedivu_duze/chores/calendar.hpp"
#include "dedivu_duze/chores/facts.hpp"
#include "dedivu_duze/settings/secrets.hpp"

namespace calendar = dedivu_duze::calendar;
namespace facts = dedivu_duze::facts;
namespace secrets = dedivu_duze::secrets;
namespace fs = std::filesystem;

namespace {

double peak_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

std::string event(int i) {
  return fmt::format(
      "BEGIN:VEVENT\r\nUID:{}@bench\r\nSUMMARY:Встреча {}\r\nDTSTART:20200301T100000Z\r\nDTEND:20200301T110000Z\r\n"
      "END:VEVENT\r\n",
      i, i);
}

// Sends all of `data`; false once the client has gone.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Answers one request on `listener` with the body of `mode`, then closes.
void serve(int listener, const std::string& mode) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string block;  // 64 KiB of whole events
  for (int i = 0; block.size() < (64 << 10); ++i) block += event(i);
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  const std::uint64_t big = std::uint64_t{200} << 20;
  auto chunk = [](std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };

  if (mode == "huge" || mode == "unsized") {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\n";
    if (mode == "huge") reply += fmt::format("Content-Length: {}\r\n", big);
    reply += "\r\n" + head;
    for (std::uint64_t sent = head.size(); sent < big && send_all(fd, reply); sent += block.size()) reply = block;
  } else if (mode == "endless" || mode == "trickle") {
    bool up = send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nTransfer-Encoding: chunked\r\n\r\n") &&
              send_all(fd, chunk(head));
    const std::string piece = mode == "endless" ? chunk(block) : chunk(event(0));
    while (up) {
      up = send_all(fd, piece);
      if (mode == "trickle") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {  // near: a feed the reader takes, just under the limit
    // Sent a block at a time: the process's peak is the reader's, not the
    // server's copy of the feed.
    const std::string tail = "END:VCALENDAR\r\n";
    std::size_t blocks = 0;
    while (head.size() + (blocks + 1) * block.size() + 32 < calendar::kFeedLimit - (1 << 20)) ++blocks;
    bool up = send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nContent-Length: {}\r\n"
                                       "Connection: close\r\n\r\n{}",
                                       head.size() + blocks * block.size() + tail.size(), head));
    for (std::size_t i = 0; up && i < blocks; ++i) up = send_all(fd, block);
    if (up) send_all(fd, tail);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

struct Run {
  facts::Facts got;
  double seconds = 0;
};

// One job run's calendar block against a server answering with `mode`.
Run gather(const fs::path& state, const std::string& mode, std::chrono::milliseconds timeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  secrets::set(state, "CALENDAR_ICS_URL", fmt::format("http://127.0.0.1:{}/feed.ics", ntohs(addr.sin_port)));
  std::thread server([&] { serve(listener, mode); });

  Run run;
  const auto t0 = std::chrono::steady_clock::now();
  common::block_on([&]() -> boost::asio::awaitable<void> {
    calendar::FetchOptions options;
    options.timeout = timeout;
    co_await facts::add_calendar(run.got, state, common::Clock::system(), options);
  }());
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server.join();
  ::close(listener);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: feed_limit_bench huge|unsized|endless|trickle|near [TIMEOUT_MS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::chrono::milliseconds timeout(argc > 2 ? std::atol(argv[2]) : 20000);
  const fs::path state = fs::temp_directory_path() / fmt::format("feed-limit-bench-{}", ::getpid());
  fs::create_directories(state);
  // The keychain stand-in keeps the secret link in a file of this run's own.
  ::setenv("VIREZOV_KEYCHAIN_FILE", (state / "keychain").c_str(), 1);

  // The baseline: the same path once with a small feed (libcurl loaded, the
  // threads of the runtime and the pool started).
  auto small = gather(state, "trickle", std::chrono::milliseconds(50));
  const double before = peak_mib();
  auto run = gather(state, mode, timeout);
  const double after = peak_mib();
  fs::remove_all(state);

  std::string outcome = run.got.unavailable.empty() ? "read: " + run.got.text.substr(0, 60) : run.got.unavailable[0];
  for (auto& c : outcome)
    if (c == '\n') c = ' ';
  std::printf("%s: %.2f s (limit %.1f s), peak resident %.1f MiB after a small feed, %.1f MiB after, +%.1f MiB; %s\n",
              mode.c_str(), run.seconds, timeout.count() / 1000.0, before, after, after - before, outcome.c_str());
  (void)small;
  return 0;
}
