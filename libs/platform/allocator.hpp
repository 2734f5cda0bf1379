// The allocator's per-thread caches, turned off for the daemon.
//
// The GNU allocator keeps a cache of freed small blocks for every thread, and
// only the thread's end empties it: neither `common::memory::give_back` nor
// any other call reaches another thread's cache. After a burst has spread the
// heap, the daemon's long-lived threads (its I/O threads, the guest bot's
// poll, the blocking pool) keep in those caches blocks strewn over pages that
// would otherwise go back to the system, megabytes of them in an idle daemon.
// The caches can be turned off only before the process starts, through the
// GLIBC_TUNABLES variable, so the daemon starts itself again once with it set.
#pragma once

namespace platform {

// On Linux with the GNU allocator: executes this program again with the same
// arguments and GLIBC_TUNABLES asking for no per-thread cache, unless the
// variable already sets that cache's size (the caller's choice is kept). In the
// process started so, it puts GLIBC_TUNABLES back as the caller had it (set,
// empty or absent), so the programs the daemon starts later get the caller's
// environment; then it returns. Returns at once elsewhere, and when the program
// cannot be executed again (it then runs with the caches).
//
// Call it first thing in `main`, before any thread or descriptor exists:
// `argv` is main's.
void without_thread_caches(char** argv);

}  // namespace platform
