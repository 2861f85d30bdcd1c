#include "free_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace quoril::server {

void tuneAllocator() {
#if defined(__GLIBC__)
    // Explicit values also stop glibc from raising its thresholds after each large free, which
    // leaves up to twice the largest body free at the top of every arena, out of malloc_trim's
    // reach. QUORIL_MALLOC_ARENAS overrides the arena count (for measurements).
    const char* arenas = std::getenv("QUORIL_MALLOC_ARENAS");
    mallopt(M_ARENA_MAX, arenas != nullptr ? std::atoi(arenas) : 4);
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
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
