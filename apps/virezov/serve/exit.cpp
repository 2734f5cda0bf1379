#include "serve/exit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/thread.hpp"
#include "common/unicode.hpp"

namespace virezov {

namespace fs = std::filesystem;

namespace {

std::mutex g_m;
std::weak_ptr<dedivu_duze::supervisor::Supervisor> g_supervisor;

// The pid the holder wrote. It writes right after taking the lock, so an
// empty file is read again for a moment.
std::string holder_pid(const fs::path& path) {
  for (int i = 0; i < 50; ++i) {
    auto text = common::files::read_if_exists(path);
    if (text) {
      std::string pid(common::unicode::trim(*text));
      if (!pid.empty()) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "неизвестен";
}

void end_children() {
  std::shared_ptr<dedivu_duze::supervisor::Supervisor> sup;
  {
    std::lock_guard g(g_m);
    sup = g_supervisor.lock();
  }
  if (sup) sup->end_children();
}

// The one exit: the first caller ends the children, later callers wait for
// the process to end.
std::mutex& leaving() {
  static std::mutex m;
  return m;
}

// Signals: the handler only notes the first one and wakes the thread that
// leaves; a second ends the process at once by the default action.
std::atomic<int> g_signal{0};
int g_wake[2] = {-1, -1};

extern "C" void on_signal(int sig) {
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, sig)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered as soon as this handler returns
    return;
  }
  const unsigned char byte = static_cast<unsigned char>(sig);
  const int saved = errno;
  [[maybe_unused]] auto n = ::write(g_wake[1], &byte, 1);
  errno = saved;
}

}  // namespace

void hold_state_folder(const fs::path& state) {
  static std::optional<common::files::Lock> held;
  common::files::ensure_private_dir(state);
  const fs::path path = state / "serve.lock";
  auto lock = common::files::Lock::try_take(path);
  if (!lock)
    throw AlreadyServing(
        fmt::format("мозг уже работает с папкой {} (pid {})", common::files::display(state), holder_pid(path)));
  lock->record(fmt::format("{}\n", ::getpid()));
  held.emplace(std::move(*lock));
}

void end_children_on_exit(const std::shared_ptr<dedivu_duze::supervisor::Supervisor>& supervisor) {
  std::lock_guard g(g_m);
  g_supervisor = supervisor;
}

void leave(int status) {
  leaving().lock();  // never let go: the process ends here
  end_children();
  std::fflush(nullptr);
  std::_Exit(status);
}

void leave_on_signals() {
  if (::pipe2(g_wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  common::thread::detach("signals", [] {
    unsigned char byte = 0;
    // A failed pipe leaves signals noted, and nobody leaves for them.
    if (common::io::read_some(g_wake[0], &byte, 1) != 1) return;
    const int sig = byte;
    leaving().lock();
    end_children();
    std::fflush(nullptr);
    // Ended by the signal itself, as the one who sent it expects.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(128 + sig);
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace virezov
