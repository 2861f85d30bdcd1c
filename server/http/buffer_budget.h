// What all the responses of one process hold for clients that cannot take them yet, against two
// bounds: the memory they keep, and what they keep in all (memory and temporary files).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quoril::server {

class BufferBudget {
  public:
    BufferBudget(std::size_t memoryLimit, std::uint64_t totalLimit)
        : memoryLimit_(memoryLimit), totalLimit_(totalLimit) {}
    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    // Up to want bytes of memory, as far as the memory bound allows; what the caller got.
    std::size_t grantMemory(std::size_t want);
    // Memory taken whatever the bound (a piece read back from a file, to be sent).
    void forceMemory(std::size_t bytes) { memory_.fetch_add(bytes, std::memory_order_relaxed); }
    void releaseMemory(std::size_t bytes) { memory_.fetch_sub(bytes, std::memory_order_relaxed); }

    void hold(std::uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void release(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    // Past the total bound: writers wait for their clients.
    bool full() const { return held_.load(std::memory_order_relaxed) >= totalLimit_; }

    std::size_t memory() const { return memory_.load(std::memory_order_relaxed); }
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  private:
    const std::size_t memoryLimit_;
    const std::uint64_t totalLimit_;
    std::atomic<std::size_t> memory_{0};
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace quoril::server
