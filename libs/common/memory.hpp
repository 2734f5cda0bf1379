// Giving freed memory back to the system, and the allocator's settings for a
// process that runs for days.
//
// The allocator keeps what a large block freed (its threshold for mapping
// blocks of their own rises with every large block it frees), so after one
// large message or item the process would stay that much larger for good.
// Callers that have just let go of a large block call `give_back`; it walks
// every arena, so it belongs on a blocking worker, not on an I/O thread.
#pragma once

#include <cstddef>

namespace common::memory {

// About where a freed block is worth giving back: below it, what the
// allocator keeps is small beside the process.
inline constexpr std::size_t kLarge = std::size_t{1} << 20;

// How many arenas the threads of a long-running process share.
inline constexpr int kArenas = 2;

// Returns the free memory of every arena to the system (a no-op where the
// allocator offers no way to).
void give_back();

// Sets the allocator up for a process that runs for days with threads that
// come and go (the daemon): blocks from 256 KiB up are mapped on their own
// and go back to the system when freed, and every thread allocates from one
// of at most `kArenas` arenas. Call it before the process starts any thread;
// a no-op where the allocator has no such settings.
void for_long_run();

}  // namespace common::memory
