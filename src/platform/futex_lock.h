// A lock for short holds that is cheap to take and let go when free: one atomic operation
// each, where a pthread mutex costs a call and its type checks. A thread that finds it held
// sleeps on a futex.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class FutexLock {
  public:
    FutexLock() = default;
    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

    void lock() {
        std::uint32_t expected = kFree;
        if (!word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            lockContended();
        }
    }

    void unlock() {
        if (word_.exchange(kFree, std::memory_order_release) == kContended) wakeWaiter();
    }

  private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kContended = 2;  // held, and a thread may sleep on it

    void lockContended();
    void wakeWaiter();

    std::atomic<std::uint32_t> word_{kFree};
};

}  // namespace platform
