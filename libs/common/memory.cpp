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

}  // namespace common::memory
