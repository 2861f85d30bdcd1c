// The wait probe, kept out of libquoril.so: the linker sends the layer's two blocking calls, the
// condition-variable waits and the futex sleeps through here (--wrap). A call counts as waiting
// from the moment it first blocks on its condition variable or its word (already among the
// port's waiters by then) until it returns.
#include "support/wait_probe.h"

#include "platform/win32.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace platform {
namespace {

// Waiters of each port, and of the waits for threads under null.
class WaitCounts {
  public:
    void entered(HANDLE port) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[port];
    }
    void left(HANDLE port) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--counts_[port] == 0) counts_.erase(port);
    }
    std::size_t of(HANDLE port) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = counts_.find(port);
        return found == counts_.end() ? 0 : found->second;
    }

  private:
    std::mutex mutex_;
    std::map<HANDLE, std::size_t> counts_;
};

// Never destroyed: detached threads may still leave their waits while the process exits.
WaitCounts& counts() {
    static WaitCounts* const instance = new WaitCounts();
    return *instance;
}

// The blocking call this thread is inside, if any.
struct CurrentCall {
    bool inside = false;
    bool blocked = false;
    HANDLE port = nullptr;
};
thread_local CurrentCall current;

class BlockingCall {
  public:
    explicit BlockingCall(HANDLE port) { current = CurrentCall{true, false, port}; }
    ~BlockingCall() {
        if (current.blocked) counts().left(current.port);
        current = CurrentCall{};
    }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
};

void aboutToBlock() {
    if (current.inside && !current.blocked) {
        current.blocked = true;
        counts().entered(current.port);
    }
}

}  // namespace

std::size_t portWaiters(HANDLE port) { return port ? counts().of(port) : 0; }

std::size_t threadWaiters() { return counts().of(nullptr); }

}  // namespace platform

// _ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE is the linker's name of
// std::condition_variable::wait(std::unique_lock<std::mutex>&); the timed waits are inline and
// call pthread_cond_clockwait themselves. _ZN8platform10sleepWhile... is platform::sleepWhile().
extern "C" {

BOOL WINAPI __real_GetQueuedCompletionStatus(HANDLE, LPDWORD, PULONG_PTR, LPOVERLAPPED*, DWORD);
DWORD WINAPI __real_WaitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD);
int __real_pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                                  const struct timespec*);
void __real__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(
    std::condition_variable*, std::unique_lock<std::mutex>&);
bool __real__ZN8platform10sleepWhileERKSt6atomicIjEjNSt6chrono10time_pointINS4_3_V212steady_clockENS4_8durationIlSt5ratioILl1ELl1000000000EEEEEE(
    const std::atomic<std::uint32_t>&, std::uint32_t, std::chrono::steady_clock::time_point);

BOOL WINAPI __wrap_GetQueuedCompletionStatus(HANDLE CompletionPort,
                                             LPDWORD lpNumberOfBytesTransferred,
                                             PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                                             DWORD dwMilliseconds) {
    const platform::BlockingCall call(CompletionPort);
    return __real_GetQueuedCompletionStatus(CompletionPort, lpNumberOfBytesTransferred,
                                            lpCompletionKey, lpOverlapped, dwMilliseconds);
}

DWORD WINAPI __wrap_WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                           DWORD dwMilliseconds) {
    const platform::BlockingCall call(nullptr);
    return __real_WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* deadline) {
    platform::aboutToBlock();
    return __real_pthread_cond_clockwait(cond, mutex, clock, deadline);
}

void __wrap__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(
    std::condition_variable* self, std::unique_lock<std::mutex>& lock) {
    platform::aboutToBlock();
    __real__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(self, lock);
}

bool __wrap__ZN8platform10sleepWhileERKSt6atomicIjEjNSt6chrono10time_pointINS4_3_V212steady_clockENS4_8durationIlSt5ratioILl1ELl1000000000EEEEEE(
    const std::atomic<std::uint32_t>& word, std::uint32_t expected,
    std::chrono::steady_clock::time_point deadline) {
    platform::aboutToBlock();
    return __real__ZN8platform10sleepWhileERKSt6atomicIjEjNSt6chrono10time_pointINS4_3_V212steady_clockENS4_8durationIlSt5ratioILl1ELl1000000000EEEEEE(
        word, expected, deadline);
}

}  // extern "C"
