// A blocking TCP connect with a deadline: the host resolved (a slow name server
// cannot hold the caller past the deadline), then each address tried in turn.
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

#include "common/fd.hpp"

namespace common::tcp {

struct Connected {
  enum class Outcome { Connected, Failed, TimedOut } outcome = Outcome::Failed;
  common::Fd fd;      // when Connected: close-on-exec and non-blocking
  std::string error;  // the system's text, when Failed
};

Connected connect(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline);

}  // namespace common::tcp
