#include "common/memory.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace common::memory {

void give_back() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void for_long_run() {
#ifdef __GLIBC__
  // Message buffers of large uploads come and go by the megabyte; under the
  // allocator's adaptive threshold they would stay in its arenas afterwards,
  // resident in an idle daemon.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Left alone, every thread that allocates gets an arena of its own, up to
  // eight per core: each I/O thread, each blocking worker, each guest's lane.
  // Each arena keeps its free blocks between the long-lived ones it holds,
  // and as threads end and others take their arenas over, those fragments
  // add up: under steady load the daemon kept growing while what it held
  // stayed the same. A few threads allocate at once here, and each has a
  // cache of small blocks of its own, so two arenas cost no waiting worth
  // measuring. The allocator fixes its limit the first time a thread asks for
  // an arena past the eighth, so this must come before the threads do.
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace common::memory
