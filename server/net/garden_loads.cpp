/*
 * Shares connection counts between processes through one anonymous shared mapping, without locks.
 * Each worker stamps its own slot in update(), gathers the counts that are still fresh, and has
 * connectionsToLetGo() work out its surplus. The object must exist before the fork, or the
 * processes would not see the same table.
 */
#include "net/garden_loads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <numeric>

namespace quoril::server {
namespace {

// A count older than this is of a worker that has died or stopped: it does not count.
constexpr std::int64_t kFreshMs = 1000;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// With counts 10, 1 and 4 the mean is 5, so the worker holding 10 lets 5 go. With 3, 1, 1 and 1
// the mean is 1, but keep is 2, so one goes.
unsigned connectionsToLetGo(unsigned mine, const std::vector<unsigned>& all) {
    if (all.size() < 2) return 0;
    const unsigned least = *std::min_element(all.begin(), all.end());
    if (mine < least + 2) return 0;
    const unsigned long long total = std::accumulate(all.begin(), all.end(), 0ull);
    const unsigned mean = static_cast<unsigned>(total / all.size());
    const unsigned keep = std::max(mean, least + 1);
    // A worker may be two above the least and still below the mean; the test keeps the unsigned
    // subtraction from wrapping.
    return mine > keep ? mine - keep : 0;
}

GardenLoads::GardenLoads(unsigned slots) : slots_(slots) {
    if (slots < 2) return;
    bytes_ = sizeof(Entry) * slots;
    void* memory =
        ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;  // the workers then keep what the kernel gives them
    table_ = static_cast<Entry*>(memory);
    for (unsigned i = 0; i < slots; ++i) {
        Entry* entry = new (&table_[i]) Entry;
        entry->pid.store(0, std::memory_order_relaxed);
        entry->connections.store(0, std::memory_order_relaxed);
        entry->updatedMs.store(0, std::memory_order_relaxed);
    }
}

GardenLoads::~GardenLoads() {
    if (table_ != nullptr) ::munmap(table_, bytes_);
}

unsigned GardenLoads::update(unsigned slot, unsigned connections) {
    if (table_ == nullptr || slot >= slots_) return 0;
    const std::int64_t now = nowMs();
    Entry& own = table_[slot];
    own.pid.store(::getpid(), std::memory_order_relaxed);
    own.connections.store(connections, std::memory_order_relaxed);
    // Stored last, with release: a reader that acquires this stamp also sees the count written
    // before it.
    own.updatedMs.store(now, std::memory_order_release);
    std::vector<unsigned> all;
    all.reserve(slots_);
    for (unsigned i = 0; i < slots_; ++i) {
        const std::int64_t at = table_[i].updatedMs.load(std::memory_order_acquire);
        // A worker has to call update() at least once a second to stay counted.
        if (at == 0 || now - at > kFreshMs) continue;
        all.push_back(table_[i].connections.load(std::memory_order_relaxed));
    }
    return connectionsToLetGo(connections, all);
}

void GardenLoads::forget(unsigned slot) {
    if (table_ == nullptr || slot >= slots_) return;
    Entry& own = table_[slot];
    if (own.pid.load(std::memory_order_relaxed) == ::getpid())
        own.updatedMs.store(0, std::memory_order_release);
}

}  // namespace quoril::server
