#include "common/memory.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace common::memory {
namespace common_memory_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

#ifdef __GLIBC__
// The arenas the allocator has made so far, as its own report lists them.
int arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr) return -1;
  ::malloc_info(0, report);
  std::fclose(report);
  int n = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
  std::free(text);
  return n;
}

void* volatile seen = nullptr;

// Starts `threads` threads that each allocate while all of them are alive,
// and gives the number of arenas once they have ended.
int arenas_after_threads(int threads) {
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;
  std::vector<std::thread> started;
  for (int i = 0; i < threads; ++i)
    started.emplace_back([&] {
      // Each thread meets the allocator while the others still hold their arenas.
      void* block = std::malloc(4096);
      seen = block;  // a block nobody looks at could be left out
      std::unique_lock l(m);
      ++holding;
      cv.notify_all();
      cv.wait(l, [&] { return holding == threads; });
      l.unlock();
      std::free(block);
    });
  for (auto& t : started) t.join();
  return arenas();
}
#endif

// Runs `body` in a child process of its own (the allocator's settings and
// arenas last for the life of a process) and gives its exit status.
template <class F>
int in_child(F body) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Memory, LongRunProcessSharesAFewArenasAmongManyThreads) {
#ifndef __GLIBC__
  GTEST_SKIP() << "arenas are the GNU allocator's";
#else
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator stands in for the GNU one here";
  constexpr int kThreads = 24;
  // Left alone, the threads get an arena each; the long-run settings keep them to a few.
  EXPECT_GT(in_child([] { return arenas_after_threads(kThreads); }), kArenas);
  EXPECT_EQ(in_child([] {
              for_long_run();
              return arenas_after_threads(kThreads);
            }),
            kArenas);
#endif
}

}  // namespace common_memory_test
}  // namespace common::memory
