#include "common/thread.hpp"

#include <pthread.h>

#include "common/unicode.hpp"

namespace common::thread {

void name_this_thread(const std::string& name) {
#ifdef __APPLE__
  pthread_setname_np(name.c_str());
#else
  // Linux refuses names over 15 bytes; a cut name is still a useful one.
  // It is cut between characters, as a broken one at its end would show as
  // a stray byte.
  pthread_setname_np(pthread_self(), std::string(unicode::cut_bytes(name, 15)).c_str());
#endif
}

}  // namespace common::thread
