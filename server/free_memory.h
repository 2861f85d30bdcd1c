// Giving memory back to the system once a burst of large requests is over.
#pragma once

#include <cstddef>

namespace quoril::server {

// Sets the allocator up for hundreds of threads that come and go with large bodies: few arenas,
// bodies taken from (and given back to) them rather than mapped afresh each time, and the free
// top of an arena returned once it passes a MiB. Call first thing, before any thread starts.
void tuneAllocator();

// Free bytes the allocator holds beyond which returnFreeMemory() trims.
constexpr std::size_t kTrimAbove = 8 * 1024 * 1024;

// Hands the allocator's free pages back to the system when it holds more than kTrimAbove free:
// a burst of MiB-sized bodies on hundreds of threads leaves them spread over many arenas, where
// glibc keeps them. True when it trimmed.
bool returnFreeMemory();

}  // namespace quoril::server
