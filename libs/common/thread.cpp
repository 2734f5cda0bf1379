#include "common/thread.hpp"

#include <pthread.h>

#include "common/unicode.hpp"

namespace common::thread {

namespace {

// The longest start of `name` that fits in `limit` bytes without splitting a
// character: a name cut inside one would show a broken byte at its end.
std::string cut(std::string_view name, std::size_t limit) {
  std::size_t kept = 0;
  while (kept < name.size()) {
    const std::size_t next = kept + unicode::decode(name.substr(kept)).length;
    if (next > limit) break;
    kept = next;
  }
  return std::string(name.substr(0, kept));
}

}  // namespace

void name_this_thread(const std::string& name) {
#ifdef __APPLE__
  pthread_setname_np(name.c_str());
#else
  // Linux refuses names over 15 bytes; a cut name is still a useful one.
  pthread_setname_np(pthread_self(), cut(name, 15).c_str());
#endif
}

}  // namespace common::thread
