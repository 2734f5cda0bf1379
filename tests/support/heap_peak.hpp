// The most heap memory a stretch of a test held at once, and how many large
// blocks it allocated, as the sanitizer's allocator counts them: for tests of
// what a reader holds while it works, or how often it allocates anew, which
// its result alone does not show. Only AddressSanitizer builds can count
// (`available`); tests skip elsewhere. Every thread's allocations count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

class HeapPeak {
 public:
  // Starts counting from zero; one at a time. Blocks of at least
  // `counted_from` bytes are counted one by one as well.
  explicit HeapPeak(std::size_t counted_from = SIZE_MAX);
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  static bool available();
  // The most bytes held at once above what was held at the start.
  std::size_t bytes() const;
  // The bytes held now above what was held at the start (0 when fewer).
  std::size_t held_now() const;
  // How many blocks of at least `counted_from` bytes were allocated.
  std::size_t blocks() const;
};

}  // namespace testsupport
