// The one way the process makes a thread of its own. The I/O threads of the
// runtime, the blocking pool and every long-lived loop that blocks (the
// supervisor's loops and pumps, the beacon, the secret-store guard, name
// lookups with a time limit) start here, so each carries a name that shows in
// a debugger, `top -H` and crash reports.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace common::thread {

// Names the calling thread. The system shows at most 15 bytes of it: a longer
// name is cut there, or before, at the start of the character that would not fit.
void name_this_thread(const std::string& name);

// Starts `body` on a new thread called `name`. Throws std::system_error when
// no thread can be made.
template <class F>
std::thread start(std::string_view name, F&& body) {
  return std::thread([name = std::string(name), body = std::forward<F>(body)]() mutable {
    name_this_thread(name);
    body();
  });
}
// The same for a thread nobody joins.
template <class F>
void detach(std::string_view name, F&& body) {
  start(name, std::forward<F>(body)).detach();
}

}  // namespace common::thread
