/*
 * Tests the child-process module by running real /bin/sh scripts and checking what they report
 * about themselves: exit codes and signals, the bytes on their pipes, their environment, working
 * folder, process group and open descriptors. Helpers read /proc to tell whether a process still
 * runs, and they poll because a killed process ends asynchronously. Most tests go through run,
 * which spawns and reaps. The drop and release tests call spawn directly to see what a Child does
 * when it is destroyed or let go.
 */
#include "common/child.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace common::child {
namespace common_child_test {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Runs `script` under /bin/sh -c with output and error piped, so run returns both as strings;
// standard input stays Null unless a test changes it.
Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.out = Stdio::Pipe;
  c.err = Stdio::Pipe;
  return c;
}

// True once the process is gone or a zombie nobody reaps yet (it no longer runs).
bool gone(pid_t pid) {
  // A missing /proc entry means the pid no longer exists at all.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold spaces or ')', so the state is read two
  // characters past the last ')'; for "123 (sh) Z ..." close is 7 and line[9] is 'Z', a zombie.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A real process dies asynchronously after SIGKILL; give it a moment.
bool gone_soon(pid_t pid) {
  // Up to 200 polls 10 ms apart, about two seconds, before it gives up.
  for (int i = 0; i < 200; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Child, ExitStatusesAndStreams) {
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* out;
    const char* err;
    const char* describe;
  };
  // An ordinary exit on both streams, a nonzero code with output that has no trailing newline, and
  // death by signal, where code stays -1.
  const Case cases[] = {
      {"echo out; echo err >&2", 0, 0, "out\n", "err\n", "exit status: 0"},
      {"printf x; exit 3", 3, 0, "x", "", "exit status: 3"},
      {"kill -TERM $$", -1, SIGTERM, "", "", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Output o = run(sh(c.script));
    EXPECT_EQ(o.exit.code, c.code);
    EXPECT_EQ(o.exit.signal, c.signal);
    EXPECT_EQ(o.exit.success(), c.code == 0 && c.signal == 0);
    EXPECT_EQ(o.exit.describe(), c.describe);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Child, DrainsBothPipesWhileWaitingAndFeedsInput) {
  // Far more than a pipe holds, on both streams, while the input goes in.
  std::string input(3 << 20, 'i');
  // cat echoes the input while it still arrives, then head floods standard error, so run must read
  // output while it writes input and must drain both pipes; otherwise both sides block.
  Command c = sh("cat; head -c 2000000 /dev/zero >&2");
  c.in = Stdio::Pipe;
  // The 60 s limit only keeps a deadlock from hanging the suite; one would show as timed_out and a
  // failed exit.
  Output o = run(c, {.limit = 60s, .input = input});
  EXPECT_TRUE(o.exit.success());
  EXPECT_EQ(o.out.size(), input.size());
  EXPECT_EQ(o.err.size(), 2000000u);
}

TEST(Child, InputToAChildThatDoesNotReadIsNoFault) {
  // The shell exits without reading, so the megabyte of input meets a closed pipe; the test passes
  // only if that write neither throws nor ends the test process.
  Command c = sh("exit 0");
  c.in = Stdio::Pipe;
  Output o = run(c, {.limit = 10s, .input = std::string(1 << 20, 'x')});
  EXPECT_TRUE(o.exit.success());
}

TEST(Child, BareNamesAreFoundOnTheChildsPath) {
  TempDir dir;
  // $0 is the path the shell was started with, so the output shows which file the lookup picked:
  // the one in dir, after /nonexistent was skipped.
  testsupport::write_file(dir / "hello", "#!/bin/sh\necho \"hello from $0\"\n");
  ::chmod((dir / "hello").c_str(), 0755);
  testsupport::write_file(dir / "plain", "not executable");

  Command c;
  c.program = "hello";
  c.out = Stdio::Pipe;
  c.env["PATH"] = "/nonexistent:" + dir.path().string();
  EXPECT_EQ(run(c).out, "hello from " + (dir / "hello").string() + "\n");

  c.env["PATH"] = "/usr/bin:/bin";  // the caller's PATH does not matter
  // With the child's PATH lacking dir, run throws before anything starts; FAIL is reached only if
  // a program was found.
  try {
    run(c);
    FAIL() << "spawned a program that is not on the child's PATH";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    // The message is the system's text alone, with no prefix.
    EXPECT_STREQ(e.what(), "No such file or directory");
  }

  // The file exists but has no execute bit, so the lookup reports EACCES rather than ENOENT.
  c.program = "plain";
  c.env["PATH"] = dir.path().string();
  try {
    run(c);
    FAIL() << "spawned a file without execute permission";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
  }
}

TEST(Child, OutputAndErrorAppendToAFile) {
  TempDir dir;
  const auto log = dir / "child.log";
  Command c = sh("echo one; echo two >&2; echo three");
  // Both streams set to File share one open file, so lines from the two streams keep the order in
  // which they were written.
  c.out = c.err = Stdio::File;
  c.file = log;
  ASSERT_TRUE(run(c).exit.success());
  EXPECT_EQ(testsupport::read_file(log), "one\ntwo\nthree\n") << "one file, in the order written";
  EXPECT_EQ(testsupport::mode_of(log), 0600u);

  // Appended to, not replaced; the other stream keeps its own choice.
  c.err = Stdio::Pipe;
  Output o = run(c);
  EXPECT_EQ(o.err, "two\n");
  // The second run adds only "one\nthree\n", because its error stream now goes to the pipe.
  EXPECT_EQ(testsupport::read_file(log), "one\ntwo\nthree\none\nthree\n");

  // The file is the child's standard stream, not one more descriptor it holds.
  c = sh("ls /proc/$$/fd");
  c.err = Stdio::File;
  c.file = log;
  o = run(c);
  ASSERT_TRUE(o.exit.success());
  // With output piped and error sent to the log, the listing still holds exactly 0, 1 and 2, so
  // the log is descriptor 2 itself.
  EXPECT_EQ(o.out, "0\n1\n2\n");
}

TEST(Child, AFileThatCannotBeUsedIsTheCallersError) {
  TempDir dir;
  struct Case {
    const char* what;
    Stdio in, out;
    std::filesystem::path file;
    int error;
  };
  // spawn throws in each case: ENOENT for a missing parent folder, EISDIR for a folder opened as
  // the file, and EINVAL for input set to File whatever the path.
  const Case cases[] = {
      {"a folder that does not exist", Stdio::Null, Stdio::File, dir / "missing" / "child.log", ENOENT},
      {"a folder in place of the file", Stdio::Null, Stdio::File, dir.path(), EISDIR},
      {"standard input from a file", Stdio::File, Stdio::Pipe, dir / "input", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command cmd = sh("exit 0");
    cmd.in = c.in;
    cmd.out = c.out;
    cmd.file = c.file;
    try {
      // The returned Child is dropped at once; ADD_FAILURE runs only when spawn did not throw.
      spawn(cmd);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error);
    }
  }
}

TEST(Child, EnvironmentWorkingFolderAndProcessGroup) {
  TempDir dir;
  testsupport::EnvGuard inherited("VIREZOV_CHILD_TEST_KEEP", "kept");
  testsupport::EnvGuard removed("VIREZOV_CHILD_TEST_GONE", "here");
  // Prints four lines: the three variables (GONE falls back to "unset" when absent), the working
  // folder, the shell's pid, and field 5 of its /proc stat, which is the process group id.
  Command c = sh(
      "echo \"$VIREZOV_CHILD_TEST_KEEP|${VIREZOV_CHILD_TEST_GONE-unset}|$ADDED\"; pwd; "
      "echo $$; awk '{print $5}' /proc/$$/stat");
  c.env["VIREZOV_CHILD_TEST_GONE"] = std::nullopt;
  // The space and semicolon come through unchanged, because the environment is passed as values
  // and is never parsed by a shell.
  c.env["ADDED"] = "a b;c";
  c.cwd = dir.path();
  Output o = run(c);
  ASSERT_TRUE(o.exit.success()) << o.err;
  std::istringstream lines(o.out);
  std::string vars, cwd, pid, pgid;
  std::getline(lines, vars), std::getline(lines, cwd), std::getline(lines, pid), std::getline(lines, pgid);
  EXPECT_EQ(vars, "kept|unset|a b;c");
  EXPECT_EQ(cwd, dir.path().string());
  EXPECT_EQ(pgid, pid) << "the child leads a process group of its own";
  EXPECT_NE(pgid, std::to_string(::getpgrp()));

  // Without a group of its own, the child stays in the test's process group.
  c.own_group = false;
  std::istringstream again(run(c).out);
  std::getline(again, vars), std::getline(again, cwd), std::getline(again, pid), std::getline(again, pgid);
  EXPECT_EQ(pgid, std::to_string(::getpgrp()));
}

TEST(Child, LimitKillsTheWholeGroup) {
  auto begin = std::chrono::steady_clock::now();
  // The grandchild keeps standard output open; the limit must still end the run.
  Output o = run(sh("sleep 30 & echo $!; sleep 20"), {.limit = 300ms});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.exit.signal, SIGKILL);
  // This is far below both sleeps, so a pass shows that run waited neither for the shell nor for
  // the grandchild's pipe to close.
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(o.out.empty());
  // stoi stops at the newline after the grandchild's pid; the group kill must have reached it.
  EXPECT_TRUE(gone_soon(std::stoi(o.out))) << "the grandchild outlived the limit";
}

TEST(Child, AGrandchildHoldingThePipeDoesNotHoldUpTheRun) {
  auto begin = std::chrono::steady_clock::now();
  // The shell exits at once while the background sleep still holds its output pipe, so run must
  // return when the shell ends rather than at end of file.
  Output o = run(sh("sleep 30 & echo $!; echo done"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(o.exit.success());
  std::istringstream lines(o.out);
  std::string grandchild, done;
  std::getline(lines, grandchild), std::getline(lines, done);
  EXPECT_EQ(done, "done");
  ::kill(std::stoi(grandchild), SIGKILL);
}

TEST(Child, DroppingARunningChildKillsItsGroup) {
  pid_t pid, grandchild;
  {
    // `wait` keeps the shell running as long as the sleep does, so the child still runs when the
    // scope ends.
    Command c = sh("sleep 30 & echo $!; wait");
    c.err = Stdio::Null;
    Child child = spawn(c);
    pid = child.pid();
    Fd out = child.take_stdout();
    std::string line;
    // Reading the pid line first ensures the grandchild has started before the checks and the
    // drop.
    io::read_line(out.get(), line);
    grandchild = std::stoi(line);
    EXPECT_FALSE(child.try_wait());
    EXPECT_FALSE(child.wait_for(50ms));
  }
  // The destructor sent SIGKILL to the group, so the shell no longer runs and the backgrounded
  // sleep, in the same group, ends soon after.
  EXPECT_TRUE(gone(pid)) << "the child was reaped";
  EXPECT_TRUE(gone_soon(grandchild));
}

// A descriptor some thread opened without close-on-exec (a socket, a file) is
// not inherited: the child holds its three streams and nothing else.
TEST(Child, TheChildGetsOnlyItsStandardStreams) {
  Fd leaked(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  ASSERT_TRUE(leaked);
  // F_DUPFD gives the lowest free descriptor at or above 200, also without close-on-exec, so
  // closing only a low range of descriptors would not hide it.
  Fd high(::fcntl(leaked.get(), F_DUPFD, 200));  // far above the usual range
  ASSERT_TRUE(high);
  Output o = run(sh("ls /proc/$$/fd"));
  ASSERT_TRUE(o.exit.success()) << o.err;
  // The shell's own descriptors, listed by a command it starts.
  EXPECT_EQ(o.out, "0\n1\n2\n");

  Fd fd(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(fd);
  // close_on_exec must set FD_CLOEXEC on a descriptor that was opened without it.
  close_on_exec(fd.get());
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

// True once `pid` is no process at all: ended and reaped by somebody.
bool reaped_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    // Signal 0 only checks that the pid exists; ESRCH means no process at all, not even a zombie,
    // so something reaped it. 500 polls take about five seconds.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The log's text once its last line is "ready", or what it holds at the deadline.
std::string when_ready(const std::filesystem::path& log) {
  std::string text;
  // The whole file is read again on each pass, up to 1000 passes 10 ms apart, because the program
  // writes to it asynchronously.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.ends_with("ready\n")) break;
    std::this_thread::sleep_for(10ms);
  }
  return text;
}

// A program let go goes on after the `Child` value that started it and after
// the process that started it, in a group of its own, holding its standard
// streams and nothing else; ended, it leaves no zombie with a starter that
// still runs.
TEST(Child, AProgramLetGoOutlivesItsStarter) {
  Fd leaked(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  ASSERT_TRUE(leaked);
  // The two ways a starter lets go: the Child value dropped in this process, or a forked process
  // that spawns, releases and exits.
  const bool starter_ends[] = {false, true};
  for (bool starter_ended : starter_ends) {
    SCOPED_TRACE(starter_ended ? "the starting process ended" : "the Child value dropped");
    TempDir dir;
    Command c;
    c.program = "/bin/sh";
    // Prints the pid and group id, lists the descriptors, writes "ready", then execs sleep so that
    // the same pid keeps running.
    c.args = {"-c",
              "echo \"$$ $(awk '{print $5}' /proc/$$/stat)\"; ls /proc/$$/fd; echo ready; "
              "exec sleep 60"};
    c.out = c.err = Stdio::File;
    c.file = dir / "run.log";

    if (starter_ended) {
      // The scope runs the Child destructor before _exit; _exit skips the exit handlers and test
      // teardown that the fork copied.
      pid_t starter = ::fork();
      ASSERT_GE(starter, 0);
      if (starter == 0) {
        {
          Child child = spawn(c);
          child.release();
        }
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(starter, &status, 0), starter);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      Child child = spawn(c);
      const pid_t pid = child.pid();
      EXPECT_EQ(child.release(), pid);
      // After release, pid() reads -1 and try_wait finds nothing, as for a value moved from.
      EXPECT_EQ(child.pid(), -1);
      EXPECT_FALSE(child.try_wait()) << "a released child is no longer waited for here";
    }

    std::istringstream lines(when_ready(c.file));
    std::string pid, pgid, fds, fd;
    // The log reads "pid pgid", then the descriptor names from ls, then "ready"; the loop joins
    // the names until "ready".
    lines >> pid >> pgid;
    while (lines >> fd && fd != "ready") fds += (fds.empty() ? "" : " ") + fd;
    ASSERT_FALSE(pid.empty()) << "the program never got ready";
    const pid_t program = std::stoi(pid);
    EXPECT_FALSE(gone(program)) << "the program ended with its starter";
    EXPECT_EQ(pgid, pid) << "the program leads a group of its own";
    EXPECT_EQ(fds, "0 1 2");

    // SIGTERM to the group ends the sleep. When the starter has ended, something outside this
    // process reaps it, so the test only checks that it stops running; otherwise the reaper thread
    // here must reap it, so the pid has to vanish entirely.
    ASSERT_EQ(::killpg(program, SIGTERM), 0);
    if (starter_ended) EXPECT_TRUE(gone_soon(program));
    else EXPECT_TRUE(reaped_soon(program)) << "left a zombie";
  }
}

TEST(Child, WaitForSeesTheExit) {
  Child child = spawn(sh("exit 7"));
  // The 10 s bound only ends the test if the shell hangs; `exit 7` returns at once.
  auto e = child.wait_for(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 7);
  // A second wait after reaping returns the stored status and does not wait again.
  EXPECT_EQ(child.wait().code, 7) << "the status is kept after reaping";
  // After reaping, signal sends nothing, so no kill call can fail and it returns true.
  EXPECT_TRUE(child.signal(SIGTERM)) << "signalling a reaped child is a no-op";
}

}  // namespace common_child_test
}  // namespace common::child
