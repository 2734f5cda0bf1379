/*
 * Runs a child program with both output streams piped, and lets one reader thread per instance
 * collect them into buffers under a mutex. The thread wakes waiters through a condition variable
 * after every poll round and sets `ended_` when it stops. The destructor kills the child, then
 * writes to the wake pipe so the reader stops even if the pipes stay open, and only then joins.
 * Installation adds a temporary settings file and environment and launches the program through
 * Running.
 */
#include "support/daemon.hpp"

#include <poll.h>

#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace child = common::child;

namespace {

child::Child start(std::string program, std::vector<std::string> args, Env env) {
  child::Command cmd{std::move(program), std::move(args)};
  cmd.env = std::move(env);
  cmd.out = child::Stdio::Pipe;
  cmd.err = child::Stdio::Pipe;
  return child::spawn(cmd);
}

}  // namespace

Running::Running(std::string program, std::vector<std::string> args, Env env)
    : child_(start(std::move(program), std::move(args), std::move(env))) {
  // The wake pipe is created before the thread starts because pump() polls its read end from the
  // first round on.
  wake_ = common::io::pipe();
  reader_ = std::thread([this] { pump(); });
}

Running::~Running() {
  child_.kill();
  // Killing alone may not end the reader when a process the child started still holds the pipes;
  // the wake byte always does.
  common::io::write_all(wake_.write.get(), "x");
  reader_.join();
}

void Running::pump() {
  common::Fd out = child_.take_stdout(), err = child_.take_stderr();
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd p[3] = {
        {out_open ? out.get() : -1, POLLIN, 0}, {err_open ? err.get() : -1, POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, 3, -1) < 0) continue;
    // A wake stops reading at once, even if output is still waiting in the pipes.
    if (p[2].revents) break;
    for (int k = 0; k < 2; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = common::io::read_some(p[k].fd, buf, sizeof buf);
      std::lock_guard g(m_);
      // A read of zero or less (end of stream or error) retires that stream. Its slot is then
      // polled as -1, which poll ignores.
      if (n <= 0) (k == 0 ? out_open : err_open) = false;
      else (k == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
  }
  std::lock_guard g(m_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::size_t> Running::wait_for(const std::string& text, std::size_t from,
                                             std::chrono::milliseconds limit) {
  std::unique_lock l(m_);
  std::optional<std::size_t> at;
  changed_.wait_for(l, limit, [&] {
    // The result is the offset just past the match. For example, with output "ready\n",
    // wait_for("ready") returns 5. The predicate is checked before any wait, so text already
    // present returns at once.
    if (auto p = out_.find(text, from); p != std::string::npos) at = p + text.size();
    return at || ended_;
  });
  return at;
}

std::string Running::out() const {
  std::lock_guard g(m_);
  return out_;
}

std::string Running::err() const {
  std::lock_guard g(m_);
  return err_;
}

std::string Running::report() const {
  std::lock_guard g(m_);
  return "standard output:\n" + out_ + "standard error:\n" + err_;
}

std::optional<child::Exit> Running::wait_exit(std::chrono::milliseconds limit) {
  auto exit = child_.wait_for(limit);
  if (!exit) return exit;
  // What it wrote just before it ended may still be in the pipes: read up to
  // their end, unless a process it left behind holds them open.
  std::unique_lock l(m_);
  // A timeout here still returns the exit: the output just stays as read so far.
  changed_.wait_for(l, std::chrono::seconds(5), [&] { return ended_; });
  return exit;
}

child::Exit Running::kill() { return child_.kill(); }

std::string sanitizer_report(const std::string& err) {
  std::istringstream lines(err);
  std::string report;
  bool in_report = false;
  for (std::string line; std::getline(lines, line);) {
    // Everything from the first line carrying one of these markers to the end of the text is kept,
    // including later unrelated lines.
    if (line.find("ERROR: AddressSanitizer") != std::string::npos ||
        line.find("ERROR: LeakSanitizer") != std::string::npos || line.find("runtime error: ") != std::string::npos)
      in_report = true;
    if (in_report) report += line + "\n";
  }
  return report;
}

std::uint16_t free_port_pair() {
  for (;;) {
    Bound below = bind_loopback();
    if (!below.fd) throw std::runtime_error("no free port");
    // Port 65535 has no neighbour and is never returned. When the port above is taken, another
    // port is bound and tried.
    if (below.port < 65535 && bind_loopback(static_cast<std::uint16_t>(below.port + 1)).fd) return below.port;
  }
}

Installation::Installation() {
  // The link port is the one chosen by free_port_pair, and the workspace is "w" under the
  // temporary home.
  write_file(state / "ambrel.json", R"({"mode":"standalone","workspace":")" + (home / "w").string() +
                                        R"(","data_dir":")" + data.path().string() + R"(","link_port":)" +
                                        std::to_string(port) + "}");
  fs::create_directories(state / "manifests");
}

Env Installation::env() const {
  // Giving USERPROFILE and VIREZOV_KEYCHAIN_MODE no value keeps the caller's own settings for them
  // out of the run.
  return {{"HOME", home.path().string()},
          {"USERPROFILE", std::nullopt},
          {"AMBREL_STATE_DIR", state.path().string()},
          {"COMPUTERNAME", "test-mac"},
          {"VIREZOV_KEYCHAIN_FILE", (home / "keychain").string()},
          {"VIREZOV_KEYCHAIN_MODE", std::nullopt}};
}

std::unique_ptr<Running> Installation::run(std::vector<std::string> args, const Env& extra) const {
  Env e = env();
  // Keys in `extra` replace those of env(), including replacements with no value.
  for (const auto& [k, v] : extra) e[k] = v;
  return std::make_unique<Running>(virezov(), std::move(args), std::move(e));
}

}  // namespace testsupport
