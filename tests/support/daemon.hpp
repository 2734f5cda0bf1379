// `virezov` run as a process over a temporary installation.
//
// `Running` is a started program whose standard output and error are read all
// the time by a thread of its own (a chatty program never stalls on a full
// pipe), so a test can wait for a line and look at everything printed.
// `Installation` is a temporary home, state and data folder with settings for
// `virezov serve` on a link port that was free (the pairing port above it too).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child.hpp"
#include "common/fd.hpp"
#include "support/testsupport.hpp"

namespace testsupport {

using Env = std::map<std::string, std::optional<std::string>>;

class Running {
 public:
  Running(std::string program, std::vector<std::string> args, Env env);
  ~Running();  // SIGKILL to its process group when it still runs
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Waits until standard output holds `text` at or after byte `from`; returns
  // the offset just past it, or std::nullopt when `limit` passed or the output
  // ended first.
  std::optional<std::size_t> wait_for(const std::string& text, std::size_t from = 0,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;
  // Both, for a failure message.
  std::string report() const;
  // The exit once it has ended, waiting at most `limit`; then its output is
  // read to the end (for up to 5 s more while something it started holds the
  // pipes open).
  std::optional<common::child::Exit> wait_exit(std::chrono::milliseconds limit);
  common::child::Exit kill();

 private:
  void pump();

  common::child::Child child_;
  mutable std::mutex m_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool ended_ = false;
  common::io::Pipe wake_;  // written to stop the reader
  std::thread reader_;
};

// The lines of a sanitizer report in a program's standard error, empty when it has none.
std::string sanitizer_report(const std::string& err);

// A TCP port on 127.0.0.1 that was free a moment ago, with the one above it free too.
std::uint16_t free_port_pair();

struct Installation {
  TempDir home, state, data;
  std::uint16_t port = free_port_pair();

  // Settings of the standalone role with the data folder and the link port;
  // an empty manifests folder, so no component is started.
  Installation();
  // HOME, AMBREL_STATE_DIR, the machine name "test-mac" and the keychain file.
  Env env() const;
  // `virezov args...` with env() and `extra` over it.
  std::unique_ptr<Running> run(std::vector<std::string> args, const Env& extra = {}) const;
};

}  // namespace testsupport
