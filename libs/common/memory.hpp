// Giving freed memory back to the system.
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

// Returns the free memory of every arena to the system (a no-op where the
// allocator offers no way to).
void give_back();

}  // namespace common::memory
