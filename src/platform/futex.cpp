// Futex waits and wakes on a word of the process's own memory.
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel reads the word itself");

void* address(const std::atomic<std::uint32_t>* word) {
    return const_cast<std::atomic<std::uint32_t>*>(word);
}

}  // namespace

bool sleepWhile(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::steady_clock::time_point deadline) {
    // The steady clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET measures an absolute
    // deadline against: a wait that wakes early and sleeps again keeps the same end.
    timespec at{};
    const timespec* until = nullptr;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        const std::int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                .count();
        if (ns <= 0) return false;
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
        until = &at;
    }
    const long result = syscall(SYS_futex, address(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                                until, nullptr, FUTEX_BITSET_MATCH_ANY);
    return result == 0 || errno != ETIMEDOUT;
}

void wakeOne(const std::atomic<std::uint32_t>* word) {
    syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace platform
