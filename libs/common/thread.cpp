#include "common/thread.hpp"

#include <pthread.h>

namespace common::thread {

void name_this_thread(const std::string& name) {
#ifdef __APPLE__
  pthread_setname_np(name.c_str());
#else
  // Linux refuses names over 15 bytes; a cut name is still a useful one.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace common::thread
