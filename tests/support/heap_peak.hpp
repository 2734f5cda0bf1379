// The most heap memory a stretch of a test held at once, as the sanitizer's
// allocator counts it: for tests of what a reader holds while it works, which
// its result alone does not show. Only AddressSanitizer builds can count
// (`available`); tests skip elsewhere. Every thread's allocations count.
#pragma once

#include <cstddef>

namespace testsupport {

class HeapPeak {
 public:
  // Starts counting from zero; one at a time.
  HeapPeak();
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  static bool available();
  // The most bytes held at once above what was held at the start.
  std::size_t bytes() const;
};

}  // namespace testsupport
