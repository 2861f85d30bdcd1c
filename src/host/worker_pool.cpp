#include "host/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <vector>

namespace quoril {

namespace {

// The overlapped pointer that marks a quit packet.
LPOVERLAPPED const kQuitPacket = reinterpret_cast<LPOVERLAPPED>(static_cast<ULONG_PTR>(-1));

// Runs the item and frees it. An exception escaping the procedure still frees the item and then
// goes on out of the worker, which ends the process: the pool hides no failure of a procedure.
void runItem(WorkItem* item) {
    std::unique_ptr<WorkItem> owned(item);
    if (owned->procedure == nullptr) return;
    try {
        owned->procedure(owned->argument);
    } catch (...) {
        owned.reset();
        throw;
    }
}

}  // namespace

struct WorkerPool::Shared {
    // Null once the port has been closed, so a worker that comes back from a long procedure
    // after the shutdown never waits on a stale handle value.
    std::atomic<HANDLE> port{nullptr};
};

WorkerPool::WorkerPool(DWORD shutdownLimitMs)
    : shared_(std::make_shared<Shared>()),
      count_(kWorkerCount),
      threads_(std::make_unique<HANDLE[]>(kWorkerCount)),
      shutdownLimitMs_(shutdownLimitMs) {
    // One, not 0 (a thread per processor): one interpreter lock lets one worker at a time run
    // Python; the port lets the next one go whenever the running one blocks.
    shared_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    for (DWORD i = 0; i < count_; ++i) {
        auto parameter = std::make_unique<std::shared_ptr<Shared>>(shared_);
        threads_[i] =
            CreateThread(nullptr, 0, &WorkerPool::workerMain, parameter.get(), 0, nullptr);
        if (threads_[i] != nullptr) parameter.release();  // the worker frees it when it ends
    }
}

WorkerPool::~WorkerPool() {
    const HANDLE port = shared_->port.load();
    for (DWORD i = 0; i < count_; ++i) {
        PostQueuedCompletionStatus(port, 0, 0, kQuitPacket);
    }
    waitForWorkers();
    closePort();
    for (DWORD i = 0; i < count_; ++i) {
        if (threads_[i] != nullptr) CloseHandle(threads_[i]);
    }
    threads_.reset();
}

BOOL WorkerPool::post(WorkItem* item) const {
    return PostQueuedCompletionStatus(shared_->port.load(), 0, reinterpret_cast<ULONG_PTR>(item),
                                      nullptr);
}

void WorkerPool::closePort() {
    const HANDLE port = shared_->port.exchange(nullptr);
    if (port != nullptr) CloseHandle(port);
}

HANDLE WorkerPool::port() const { return shared_->port.load(); }

DWORD WINAPI WorkerPool::workerMain(LPVOID parameter) {
    const std::unique_ptr<std::shared_ptr<Shared>> share(
        static_cast<std::shared_ptr<Shared>*>(parameter));
    const Shared& shared = **share;
    for (;;) {
        const HANDLE port = shared.port.load();
        if (port == nullptr) break;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        if (!GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE)) break;
        if (overlapped == kQuitPacket) break;
        if (key != 0) runItem(reinterpret_cast<WorkItem*>(key));
    }
    return 0;
}

void WorkerPool::waitForWorkers() const {
    // A thread that was never created is not waited for: a null handle would fail its whole group.
    std::vector<HANDLE> handles;
    handles.reserve(count_);
    std::copy_if(threads_.get(), threads_.get() + count_, std::back_inserter(handles),
                 [](HANDLE handle) { return handle != nullptr; });

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(shutdownLimitMs_);
    for (size_t first = 0; first < handles.size(); first += MAXIMUM_WAIT_OBJECTS) {
        const DWORD group =
            static_cast<DWORD>(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, handles.size() - first));
        const Clock::time_point now = Clock::now();
        // Rounded up, so that the wait never ends before the deadline.
        const DWORD remaining =
            now >= deadline
                ? 0
                : static_cast<DWORD>(
                      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        if (WaitForMultipleObjects(group, &handles[first], TRUE, remaining) == WAIT_TIMEOUT) break;
    }
}

}  // namespace quoril
