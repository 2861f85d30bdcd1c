// The interpreter maps each arena and each thread state's first frame-stack chunk with mmap and
// unmaps it as soon as it is free. A fresh thread state per hold of the lock makes that a map
// and an unmap per request, and with hundreds of threads every unmap shoots down the TLBs of
// every CPU the process runs on. Freed blocks are kept here for reuse instead, up to a small
// bound, so that memory still goes back to the system after a burst.
#include "host/python_arena_cache.h"

#include "python/python.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace quoril {

namespace {

constexpr std::size_t kMaxKeptBlocks = 32;
constexpr std::size_t kMaxKeptBytes = 4 * 1024 * 1024;

struct Block {
    void* address;
    std::size_t size;
};

struct ArenaCache {
    std::mutex mutex;
    std::vector<Block> kept;  // the most recently freed last
    std::size_t keptBytes = 0;

    ArenaCache() { kept.reserve(kMaxKeptBlocks); }
};

// Never destroyed: the interpreter may free arenas while the process exits.
ArenaCache& cache() {
    static ArenaCache* const instance = new ArenaCache;
    return *instance;
}

void* allocateArena(void*, std::size_t size) {
    ArenaCache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (std::size_t i = c.kept.size(); i-- > 0;) {
            if (c.kept[i].size == size) {
                void* address = c.kept[i].address;
                c.kept.erase(c.kept.begin() + static_cast<std::ptrdiff_t>(i));
                c.keptBytes -= size;
                return address;
            }
        }
    }
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return address == MAP_FAILED ? nullptr : address;
}

void freeArena(void*, void* address, std::size_t size) {
    if (address == nullptr) {
        return;
    }
    ArenaCache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.kept.size() < kMaxKeptBlocks && c.keptBytes + size <= kMaxKeptBytes) {
            c.kept.push_back(Block{address, size});
            c.keptBytes += size;
            return;
        }
    }
    munmap(address, size);
}

// Held across a fork, so that the child never finds it locked by a thread it does not have.
void lockForFork() { cache().mutex.lock(); }
void unlockAfterFork() { cache().mutex.unlock(); }

}  // namespace

void installPythonArenaCache() {
    pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
    // Blocks mapped before this (by the default allocator) are plain mappings too, so freeing
    // them here is right.
    PyObjectArenaAllocator allocator{nullptr, &allocateArena, &freeArena};
    PyObject_SetArenaAllocator(&allocator);
}

}  // namespace quoril
