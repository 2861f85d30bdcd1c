// I/O completion ports that carry only posted packets: a FIFO under a lock. A packet posted
// while threads wait goes straight to the one that began waiting last, as Windows does: that
// thread's stack and caches are still warm, and the others stay asleep. Closing the port's
// handle releases every waiter.
#include "platform/handle_table.h"
#include "platform/wait_observer.h"
#include "platform/win32.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace platform {
namespace {

struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
};

// One thread blocked on the port, with its own signal; lives on that thread's stack.
struct Waiter {
    std::condition_variable wake;
    Packet packet{};
    bool delivered = false;
};

class CompletionPort final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::completionPort;

    CompletionPort() : KernelObject(kKind) { idle.reserve(256); }

    void handleClosed() override {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        packets.clear();
        // Under the lock: a waiter's signal lives only as long as its wait.
        for (Waiter* waiter : idle) waiter->wake.notify_one();
        idle.clear();
    }

    std::mutex mutex;
    // Packets wait here only while no thread does: a waiter blocks only on an empty queue.
    std::deque<Packet> packets;
    // Blocked threads, the one that began waiting last at the back.
    std::vector<Waiter*> idle;
    bool closed = false;
};

// Blocks until a packet is handed to this thread, the port closes or the time is up; true
// with *packet set when one came. port.mutex is held on entry and on return.
bool waitForPacket(CompletionPort& port, std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                   Packet* packet) {
    Waiter self;
    try {
        port.idle.push_back(&self);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const auto settled = [&] { return self.delivered || port.closed; };
    if (milliseconds == INFINITE) {
        self.wake.wait(lock, settled);
    } else {
        self.wake.wait_for(lock, std::chrono::milliseconds(milliseconds), settled);
    }
    if (!self.delivered) {
        // Timed out, or closed (which emptied the list already).
        for (auto it = port.idle.begin(); it != port.idle.end(); ++it) {
            if (*it == &self) {
                port.idle.erase(it);
                break;
            }
        }
        return false;
    }
    *packet = self.packet;
    return true;
}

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
    std::unique_lock<std::mutex> lock(port->mutex);
    if (port->closed) {
        SetLastError(ERROR_ABANDONED_WAIT_0);
        return FALSE;
    }
    platform::Packet packet{};
    if (!port->packets.empty()) {
        packet = port->packets.front();
        port->packets.pop_front();
    } else {
        const platform::ObservedWait observed(CompletionPort);
        if (!platform::waitForPacket(*port, lock, dwMilliseconds, &packet)) {
            SetLastError(port->closed ? ERROR_ABANDONED_WAIT_0 : WAIT_TIMEOUT);
            return FALSE;
        }
    }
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
    std::lock_guard<std::mutex> lock(port->mutex);
    if (port->closed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const platform::Packet packet{dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped};
    if (!port->idle.empty()) {
        // The queue is empty whenever a thread waits, so handing over keeps the posting order.
        platform::Waiter* waiter = port->idle.back();
        port->idle.pop_back();
        waiter->packet = packet;
        waiter->delivered = true;
        waiter->wake.notify_one();  // under the lock: the waiter may leave as soon as it is free
        return TRUE;
    }
    try {
        port->packets.push_back(packet);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
