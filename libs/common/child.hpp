// Child processes: the one way virezov runs another program.
//
// A `Command` is a program and its arguments as a vector (never a shell string),
// the changes to the inherited environment, an optional working folder and what
// to do with the three standard streams (the caller's, /dev/null, a pipe, or
// for output and error a file appended to). A bare program name is looked up on the
// PATH the child will have, not on the caller's. By default the child starts in a
// process group of its own (group id = its pid) with default signal handling, so
// the caller can signal it and everything it started as one group. The child
// inherits no descriptor but its three standard streams.
//
// A started `Child` owns its pid: it waits only for that pid (never for any
// child), and when it is destroyed while the process still runs it kills the
// process group with SIGKILL and reaps it, unless it was let go (`release`):
// a program started in its own group and released outlives the `Child` value
// and the process that started it. `run` spawns, feeds standard input,
// drains standard output and error while waiting (a chatty child never stalls on
// a full pipe) and enforces an optional time limit.
//
// Thread-safety: a Child is used by one thread at a time; different children may
// be used from different threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/fd.hpp"

namespace common::child {

// Marks a descriptor close-on-exec, for those that a library opens without it
// (Asio's sockets). A child closes everything above standard error anyway;
// this keeps the descriptor out of anything else that execs.
void close_on_exec(int fd);

// File: `Command::file`, for standard output and error only.
enum class Stdio { Inherit, Null, Pipe, File };

struct Command {
  std::string program;            // a path, or a bare name looked up on the child's PATH
  std::vector<std::string> args;  // argv[1..]
  // Changes to the inherited environment: a value sets the variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  bool own_group = true;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Where the streams set to File write: appended to, created 0600 when it is
  // missing. Output and error both set to File share one open file, so what
  // the child writes to them lands in the order written.
  std::filesystem::path file;

  // The value the child will see for `name` (its own change, else the inherited one).
  std::optional<std::string> env_value(const std::string& name) const;
};

// How a process ended.
struct Exit {
  int code = -1;   // exit code when it exited
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // SIGKILL to the group and reap, when still running

  pid_t pid() const { return pid_; }
  // The caller's ends of the pipes asked for (empty when not piped or already taken).
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Reaps the process if it has ended; never blocks.
  std::optional<Exit> try_wait();
  // Blocks until the process ends.
  Exit wait();
  // Blocks at most `limit`; std::nullopt when the process still runs.
  std::optional<Exit> wait_for(std::chrono::milliseconds limit);
  // Sends `sig` to the process group (or to the pid alone without one); a no-op
  // once the process has been reaped. Returns false when the kill call failed.
  bool signal(int sig);
  // SIGKILL to the group, then wait.
  Exit kill();
  // Lets the process go and returns its pid: from here on this value neither
  // signals nor waits for it and is left as one moved from (pipe ends not
  // taken still close with it). A named thread ("reaper") waits for the pid,
  // so a program that ends before the caller does leaves no zombie; once the
  // caller ends, the system adopts what is still running.
  pid_t release();

 private:
  friend Child spawn(const Command&);
  Child(pid_t pid, bool group, Fd in, Fd out, Fd err);

  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<Exit> exit_;
  Fd in_, out_, err_;
};

// Starts the command. Throws std::system_error (its message the system's text
// for the cause, e.g. "No such file or directory") when the program cannot be
// found or started, or the file for its output cannot be opened (EINVAL when
// standard input is set to File).
Child spawn(const Command& cmd);

struct Output {
  Exit exit;
  bool timed_out = false;  // the limit passed; the group was killed
  std::string out;         // standard output, when `cmd.out` was Pipe
  std::string err;         // standard error, when `cmd.err` was Pipe
};

struct RunOptions {
  std::optional<std::chrono::milliseconds> limit;
  std::string input;  // written to standard input when `cmd.in` is Pipe, which is then closed
};

// Spawns, writes the input, drains the pipes while waiting and reaps the child.
// At the limit the process group is killed with SIGKILL. Output that the child
// wrote before it ended is kept; a grandchild that keeps a pipe open after the
// child ended does not hold up the return. Throws like `spawn`.
Output run(const Command& cmd, const RunOptions& options = {});

// The file `spawn` would execute: the program itself when it names a path, else
// the first executable regular file of that name on the child's PATH. Throws
// std::system_error (ENOENT, or EACCES for a file found but not executable).
std::string resolve(const Command& cmd);

}  // namespace common::child
