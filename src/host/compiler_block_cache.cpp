// Every request compiles its script, and the parser and compiler take their memory in arena
// blocks of 8 KiB and a header, a dozen and more per compile. Such a block is a large request
// for glibc: it leaves the thread cache aside, searches the bins and first merges the small
// chunks freed meanwhile by every other thread into them. Freed blocks of that size are kept
// here and handed to the next compile; everything else goes straight to malloc.
#include "host/compiler_block_cache.h"

#include "python/python.h"

#include "platform/futex_lock.h"

#include <malloc.h>
#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quoril {

namespace {

// The arena's block: 8 KiB of room behind a header of two sizes and two pointers.
constexpr std::size_t kBlockRequest = 8192 + 2 * sizeof(std::size_t) + 2 * sizeof(void*);
// Enough for a few compiles of a large script; 256 KiB at most stay with the cache.
constexpr std::size_t kMaxKeptBlocks = 32;

struct BlockCache {
    platform::FutexLock mutex;  // taken a few times by every compile
    std::array<void*, kMaxKeptBlocks> kept{};
    std::size_t count = 0;
    // What malloc_usable_size says of a block of kBlockRequest bytes: a freed pointer that
    // says the same can serve the next such request.
    std::size_t blockUsable = 0;
};

// Never destroyed: the interpreter frees memory while the process exits.
BlockCache& cache() {
    static BlockCache* const instance = new BlockCache;
    return *instance;
}

void* rawMalloc(void*, std::size_t size) {
    if (size == kBlockRequest) {
        BlockCache& c = cache();
        std::lock_guard<platform::FutexLock> lock(c.mutex);
        if (c.count > 0) {
            return c.kept[--c.count];
        }
    }
    // As the interpreter's own: a request for nothing still gets a distinct pointer.
    return std::malloc(size != 0 ? size : 1);
}

// Up to this size calloc is malloc and a memset: glibc's calloc leaves its thread cache aside
// and searches the bins, and every request makes and frees a few thread states and objects of
// this size.
constexpr std::size_t kSmallCalloc = 1024;

void* rawCalloc(void*, std::size_t count, std::size_t size) {
    if (count == 0 || size == 0) {
        count = 1;
        size = 1;
    }
    if (count <= kSmallCalloc && size <= kSmallCalloc && count * size <= kSmallCalloc) {
        std::size_t bytes = count * size;
        void* block = std::malloc(bytes);
        if (block != nullptr) {
            // Else GCC makes the two one calloc again.
            __asm__ __volatile__("" : : "r"(block) : "memory");
            // Else GCC, knowing the size small, zeroes with rep stos, 8 bytes a step, where
            // glibc's memset stores 32 at a time.
            __asm__("" : "+r"(bytes));
            std::memset(block, 0, bytes);
        }
        return block;
    }
    return std::calloc(count, size);
}

void* rawRealloc(void*, void* address, std::size_t size) {
    return std::realloc(address, size != 0 ? size : 1);
}

void rawFree(void*, void* address) {
    if (address == nullptr) {
        return;
    }
    BlockCache& c = cache();
    if (malloc_usable_size(address) == c.blockUsable) {
        std::lock_guard<platform::FutexLock> lock(c.mutex);
        if (c.count < kMaxKeptBlocks) {
            c.kept[c.count++] = address;
            return;
        }
    }
    std::free(address);
}

// A script's thread may fork while another holds the cache: the child would find it locked
// for good. Held across the fork, it is free on both sides afterwards.
void lockForFork() { cache().mutex.lock(); }
void unlockAfterFork() { cache().mutex.unlock(); }

}  // namespace

void installCompilerBlockCache() {
    // A chosen allocator (the debug hooks, say) is left as it is.
    const char* chosen = std::getenv("PYTHONMALLOC");
    if (chosen != nullptr && *chosen != '\0') {
        return;
    }
    void* probe = std::malloc(kBlockRequest);
    if (probe == nullptr) {
        return;
    }
    cache().blockUsable = malloc_usable_size(probe);
    pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
    std::free(probe);
    // Every block is malloc's, so the ones the default allocator handed out before this are
    // freed rightly here, and ours rightly by it.
    PyMemAllocatorEx allocator{nullptr, &rawMalloc, &rawCalloc, &rawRealloc, &rawFree};
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &allocator);
}

}  // namespace quoril
