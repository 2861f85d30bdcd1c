// The held case of FutexLock: the word says a thread may sleep, so the holder wakes one when it
// lets go. Its own futex calls rather than wakeOne, which the port's tests slow down.
#include "platform/futex_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void FutexLock::lockContended() {
    // Whoever takes it this way marks it contended: a sleeper may remain behind it.
    while (word_.exchange(kContended, std::memory_order_acquire) != kFree) {
        const int saved = errno;
        syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
        errno = saved;
    }
}

void FutexLock::wakeWaiter() {
    const int saved = errno;
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    errno = saved;
}

}  // namespace platform
