#include "support/heap_peak.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define VIREZOV_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIREZOV_HEAP_HOOKS 1
#endif
#endif

#ifdef VIREZOV_HEAP_HOOKS
// From the sanitizer's allocator interface, whose header GCC does not ship.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace testsupport {

namespace {

std::atomic<bool> counting{false};
// Signed: blocks from before the start may be freed meanwhile.
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::size_t> large_from{SIZE_MAX};
std::atomic<std::size_t> large{0};

#ifdef VIREZOV_HEAP_HOOKS
// The hooks run inside the allocator: they must not allocate.
void on_malloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  if (size >= large_from.load(std::memory_order_relaxed)) large.fetch_add(1);
  const std::int64_t now = held.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t was = peak.load();
  while (now > was && !peak.compare_exchange_weak(was, now)) {
  }
}

void on_free(const volatile void* p) {
  if (!counting.load(std::memory_order_relaxed) || !p) return;
  held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

// The sanitizer has no way to take hooks out again: they are put in once and
// count only while a HeapPeak lives.
bool hooked() {
  static const bool ok = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return ok;
}
#else
bool hooked() { return false; }
#endif

}  // namespace

bool HeapPeak::available() { return hooked(); }

HeapPeak::HeapPeak(std::size_t counted_from) {
  assert(!counting.load() && "one HeapPeak at a time");
  hooked();
  held = 0;
  peak = 0;
  large_from = counted_from;
  large = 0;
  counting = true;
}

HeapPeak::~HeapPeak() { counting = false; }

std::size_t HeapPeak::blocks() const { return large.load(); }

std::size_t HeapPeak::held_now() const { return static_cast<std::size_t>(std::max<std::int64_t>(0, held.load())); }

std::size_t HeapPeak::bytes() const { return static_cast<std::size_t>(std::max<std::int64_t>(0, peak.load())); }

}  // namespace testsupport
