/*
 * Grants memory against a shared limit without a lock.
 */
#include "http/buffer_budget.h"

#include <algorithm>

namespace quoril::server {

std::size_t BufferBudget::grantMemory(std::size_t want) {
    std::size_t used = memory_.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t granted = used >= memoryLimit_ ? 0 : std::min(want, memoryLimit_ - used);
        if (granted == 0) return 0;
        // Failure reloads used for a fresh grant: limit 100, used 90, want 30 gives 10.
        if (memory_.compare_exchange_weak(used, used + granted, std::memory_order_relaxed))
            return granted;
    }
}

}  // namespace quoril::server
