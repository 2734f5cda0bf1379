#include "common/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <fmt/format.h>

#include "common/thread.hpp"

extern char** environ;

namespace common::child {

namespace {

using Steady = std::chrono::steady_clock;

[[noreturn]] void throw_code(int code) { throw std::system_error(code, std::generic_category()); }

Exit decode(int status) {
  Exit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// The child's environment as "NAME=value" strings: ours with the command's changes.
std::vector<std::string> child_environment(const Command& cmd) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [name, value] : cmd.env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A descriptor that becomes readable when `pid` ends (Linux), or an empty Fd.
Fd exit_notifier(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return Fd();
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what the (non-blocking) descriptor offers now. Returns false at end of stream or on an error.
bool read_some(Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = io::read_some(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// Writes without letting a closed reader raise SIGPIPE in this process: the
// signal is blocked for this thread and a pending one is taken back.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

std::string resolve(const Command& cmd) {
  if (cmd.program.empty()) throw_code(ENOENT);
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::string path = cmd.env_value("PATH").value_or("/usr/bin:/bin");
  int failure = ENOENT;
  std::size_t start = 0;
  for (;;) {
    auto end = path.find(':', start);
    std::string_view dir = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, cmd.program);
    if (executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw_code(failure);
}

void close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::optional<std::string> Command::env_value(const std::string& name) const {
  if (auto it = env.find(name); it != env.end()) return it->second;
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::string Exit::describe() const {
  if (signal == 0) return fmt::format("exit status: {}", code);
  if (const char* name = signal_name(signal)) return fmt::format("signal: {} ({})", signal, name);
  return fmt::format("signal: {}", signal);
}

Child::Child(pid_t pid, bool group, Fd in, Fd out, Fd err)
    : pid_(pid), group_(group), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      group_(o.group_),
      exit_(o.exit_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  o.pid_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !exit_) kill();
}

std::optional<Exit> Child::try_wait() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) exit_ = decode(status);
  else if (r < 0) exit_ = Exit{};  // ECHILD: somebody else reaped it; nothing is left to wait for
  return exit_;
}

Exit Child::wait() {
  if (exit_ || pid_ <= 0) return exit_.value_or(Exit{});
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  exit_ = r == pid_ ? decode(status) : Exit{};
  return *exit_;
}

std::optional<Exit> Child::wait_for(std::chrono::milliseconds limit) {
  if (auto e = try_wait()) return e;
  auto deadline = Steady::now() + limit;
  Fd notifier = exit_notifier(pid_);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return try_wait();
    if (notifier) {
      pollfd p{notifier.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    if (auto e = try_wait()) return e;
  }
}

bool Child::signal(int sig) {
  if (exit_ || pid_ <= 0) return true;
  // The pid cannot have been reused: it is ours until we reap it.
  int r = group_ ? ::killpg(pid_, sig) : ::kill(pid_, sig);
  return r == 0;
}

Exit Child::kill() {
  signal(SIGKILL);
  return wait();
}

pid_t Child::release() {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0 || exit_) return pid;
  try {
    common::thread::detach("reaper", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error&) {
    // Silent on purpose: the program runs and is the caller's success; with
    // no thread to wait for it, it stays a zombie only until this process
    // ends and the system reaps it.
  }
  return pid;
}

Child spawn(const Command& cmd) {
  std::string file = resolve(cmd);
  std::vector<std::string> env_strings = child_environment(cmd);
  std::vector<std::string> argv_strings;
  argv_strings.reserve(cmd.args.size() + 1);
  argv_strings.push_back(cmd.program);
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  if (cmd.in == Stdio::File) throw_code(EINVAL);
  // Opened here rather than by the spawn's file actions, so that a file that
  // cannot be opened is the caller's error with its cause, not a child that
  // failed to start.
  Fd out_file;
  if (cmd.out == Stdio::File || cmd.err == Stdio::File) {
    out_file = Fd::open(cmd.file, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!out_file) throw_code(errno);
  }
  std::optional<io::Pipe> in, out, err;
  if (cmd.in == Stdio::Pipe) in = io::pipe();
  if (cmd.out == Stdio::Pipe) out = io::pipe();
  if (cmd.err == Stdio::Pipe) err = io::pipe();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  auto wire = [&](Stdio how, const std::optional<io::Pipe>& pipe, int target, bool child_reads) {
    if (how == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&fa, child_reads ? pipe->read.get() : pipe->write.get(), target);
    } else if (how == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    } else if (how == Stdio::File) {
      posix_spawn_file_actions_adddup2(&fa, out_file.get(), target);
    }
  };
  wire(cmd.in, in, STDIN_FILENO, true);
  wire(cmd.out, out, STDOUT_FILENO, false);
  wire(cmd.err, err, STDERR_FILENO, false);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
    // The child gets its three standard streams and nothing else: a descriptor
    // that some thread opened without close-on-exec (or that a library keeps)
    // would otherwise hold a listener or a node's connection open in every tool
    // the daemon runs, even after the daemon itself has gone.
#if defined(__APPLE__)
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addinherit_np(&fa, fd);
#else
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
#endif

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (cmd.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, file.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) throw_code(rc);
  return Child(pid, cmd.own_group, in ? std::move(in->write) : Fd(), out ? std::move(out->read) : Fd(),
               err ? std::move(err->read) : Fd());
}

Output run(const Command& cmd, const RunOptions& options) {
  Child child = spawn(cmd);
  Output result;
  Fd in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
  for (Fd* fd : {&in, &out, &err})
    if (*fd) set_nonblocking(fd->get());
  Fd notifier = exit_notifier(child.pid());
  std::optional<Steady::time_point> deadline;
  if (options.limit) deadline = Steady::now() + *options.limit;
  std::size_t written = 0;
  if (in && options.input.empty()) in.reset();

  for (;;) {
    if (child.try_wait()) break;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Steady::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        child.kill();
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left + 1, 60'000));
    }
    // Without an exit notifier the loop has to look at the child now and then.
    if (!notifier) timeout = timeout < 0 ? 20 : std::min(timeout, 20);

    pollfd fds[4];
    int n = 0;
    int at_out = -1, at_err = -1, at_in = -1;
    if (out) at_out = n, fds[n++] = {out.get(), POLLIN, 0};
    if (err) at_err = n, fds[n++] = {err.get(), POLLIN, 0};
    if (in) at_in = n, fds[n++] = {in.get(), POLLOUT, 0};
    if (notifier) fds[n++] = {notifier.get(), POLLIN, 0};
    if (n == 0) {
      // Nothing to pump and no notifier: only the exit is left to wait for.
      if (!deadline) break;
      if (child.wait_for(std::chrono::milliseconds(timeout))) break;
      continue;
    }
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      throw_code(errno);
    }
    auto ready = [&](int at) { return at >= 0 && (fds[at].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)); };
    if (ready(at_out)) read_some(out, result.out);
    if (ready(at_err)) read_some(err, result.err);
    if (ready(at_in)) {
      ssize_t w = write_quietly(in.get(), options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) in.reset();
    }
    if (!out && !err && !in && !notifier) {
      // Every pipe is closed; the exit follows (or the limit).
      if (!deadline) {
        child.wait();
        break;
      }
    }
  }
  // What the child wrote before it ended is in the pipes now; take it without
  // waiting for writers that outlive the child.
  if (out) read_some(out, result.out);
  if (err) read_some(err, result.err);
  result.exit = child.wait();
  return result;
}

}  // namespace common::child
