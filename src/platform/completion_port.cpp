// I/O completion ports that carry only posted packets: a FIFO under a lock, with one signal
// for waiters. Closing the port's handle releases every waiter.
#include "platform/handle_table.h"
#include "platform/wait_observer.h"
#include "platform/win32.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

namespace platform {
namespace {

struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
};

class CompletionPort final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::completionPort;

    CompletionPort() : KernelObject(kKind) {}

    void handleClosed() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            packets.clear();
        }
        ready.notify_all();
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Packet> packets;
    bool closed = false;
};

}  // namespace
}  // namespace platform

extern "C" {

HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                                     ULONG_PTR /*CompletionKey*/,
                                     DWORD /*NumberOfConcurrentThreads*/) {
    // Only new ports tied to no file exist here. The concurrency value is not enforced: every
    // waiter that finds a packet runs.
    if (FileHandle != INVALID_HANDLE_VALUE || ExistingCompletionPort != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<platform::CompletionPort> port;
    try {
        port = std::make_shared<platform::CompletionPort>();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const ULONG_PTR handle = platform::insertObject(std::move(port));
    if (handle == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return platform::toHandle(handle);
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                      PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                                      DWORD dwMilliseconds) {
    if (!lpNumberOfBytesTransferred || !lpCompletionKey || !lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpOverlapped = nullptr;
    std::shared_ptr<platform::CompletionPort> port =
        platform::findObjectAs<platform::CompletionPort>(platform::handleValue(CompletionPort));
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto available = [&] { return port->closed || !port->packets.empty(); };
    std::unique_lock<std::mutex> lock(port->mutex);
    {
        const platform::ObservedWait observed(CompletionPort);
        if (dwMilliseconds == INFINITE) {
            port->ready.wait(lock, available);
        } else if (!port->ready.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                         available)) {
            SetLastError(WAIT_TIMEOUT);
            return FALSE;
        }
    }
    if (port->closed) {
        SetLastError(ERROR_ABANDONED_WAIT_0);
        return FALSE;
    }
    const platform::Packet packet = port->packets.front();
    port->packets.pop_front();
    *lpNumberOfBytesTransferred = packet.bytes;
    *lpCompletionKey = packet.key;
    *lpOverlapped = packet.overlapped;
    return TRUE;
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
    std::shared_ptr<platform::CompletionPort> port =
        platform::findObjectAs<platform::CompletionPort>(platform::handleValue(CompletionPort));
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(port->mutex);
        if (port->closed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        try {
            port->packets.push_back({dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped});
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    port->ready.notify_one();
    return TRUE;
}

}  // extern "C"
