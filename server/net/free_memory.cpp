// The allocator's settings for the server, and giving memory back after a burst.
#include "net/free_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace quoril::server {

void tuneAllocator() {
#if defined(__GLIBC__)
    // One arena: malloc_trim gives back the free top of the main arena only, so every byte a
    // burst left free is within its reach. Bodies come from (and go back to) the arena rather
    // than being mapped afresh, and nothing is trimmed on each free (that would fault the pages
    // in again for the next body): returnFreeMemory() does it once things are quiet. Explicit
    // values also stop glibc from raising its thresholds after each large free.
    // QUORIL_MALLOC_ARENAS and QUORIL_MALLOC_TRIM (bytes) override them, for measurements.
    const char* arenas = std::getenv("QUORIL_MALLOC_ARENAS");
    const char* trim = std::getenv("QUORIL_MALLOC_TRIM");
    mallopt(M_ARENA_MAX, arenas != nullptr ? std::atoi(arenas) : 1);
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, trim != nullptr ? std::atoi(trim) : 64 * 1024 * 1024);
#endif
}

bool returnFreeMemory() {
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    if (info.fordblks <= kTrimAbove) return false;
    malloc_trim(0);
    return true;
#else
    return false;
#endif
}

}  // namespace quoril::server
