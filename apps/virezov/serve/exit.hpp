// How the daemon ends: one state folder has one daemon, and every way out
// (a failed start-up or accept, the watchdog, the self-update, SIGTERM or
// SIGINT) ends the children this process started and nothing else.
//
// The state folder's "serve.lock" is held, with the holder's pid written in
// it, for as long as the daemon lives; the kernel lets it go when the process
// ends however it ends. A second daemon that finds it held starts, stops and
// writes nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "dedivu_duze/components/supervisor.hpp"

namespace virezov {

// Another daemon holds the state folder; the text names its pid.
class AlreadyServing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes the state folder's daemon lock for the rest of the process (the folder
// is created 0700 when missing, and made so when it was wider) and writes this
// process's pid into it. Throws
// AlreadyServing "мозг уже работает с папкой {state} (pid {pid})" when another
// process holds it, and std::system_error when the lock file cannot be made.
void hold_state_folder(const std::filesystem::path& state);

// The supervisor whose children an exit ends; kept as a weak reference.
void end_children_on_exit(const std::shared_ptr<dedivu_duze::supervisor::Supervisor>& supervisor);

// Ends the children (see Supervisor::end_children) and then the process with
// `status`, without waiting for any other work. Safe from any thread; a second
// caller waits for the first one's exit.
[[noreturn]] void leave(int status);

// SIGTERM (launchd's unload) and SIGINT (Ctrl-C) go through the same exit and
// then end the process by that signal; a second signal while the children are
// being ended ends the process at once.
void leave_on_signals();

}  // namespace virezov
