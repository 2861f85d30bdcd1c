// Giving memory back to the system once a burst of large requests is over.
#pragma once

#include <cstddef>

namespace quoril::server {

// Sets the allocator up for hundreds of threads that come and go with large bodies: one arena,
// bodies taken from (and given back to) it rather than mapped afresh each time, and its free
// memory returned by returnFreeMemory(). Call first thing, before any thread starts.
void tuneAllocator();

// Free bytes the allocator holds beyond which returnFreeMemory() trims.
constexpr std::size_t kTrimAbove = 8 * 1024 * 1024;

// Hands the allocator's free pages back to the system when it holds more than kTrimAbove free,
// as a burst of MiB-sized bodies leaves them. True when it trimmed.
bool returnFreeMemory();

}  // namespace quoril::server
