// The fixed set of worker threads that run work items taken off one I/O completion port.
#pragma once

#include "platform/win32.h"

#include <memory>

namespace quoril {

// A procedure and its one argument. The poster allocates the item with new and fills it in;
// once posted it belongs to the pool, and the worker that ran it deletes it.
struct WorkItem {
    DWORD (*procedure)(LPVOID) = nullptr;
    LPVOID argument = nullptr;
};

class WorkerPool {
  public:
    static constexpr DWORD kWorkerCount = 255;
    static constexpr DWORD kShutdownLimitMs = 120000;

    // Creates the port and the workers, which at once wait on it. The extension always uses
    // the fixed limit; tests give a shorter one.
    explicit WorkerPool(DWORD shutdownLimitMs = kShutdownLimitMs);

    // The shutdown: one quit packet per worker, a wait of at most the limit for all of them to
    // end, then the port and the thread handles are closed. A worker still inside its procedure
    // at the limit keeps what it reads alive itself and ends once the procedure returns.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Posts the item as a work packet; from then on it belongs to the pool. Never blocks.
    // Returns the post's result (on failure the item still belongs to the caller).
    BOOL post(WorkItem* item) const;

    // Closes the port at once, which ends every worker waiting on it; the shutdown does the
    // same after its wait. Closing twice does nothing.
    void closePort();

    // The port (null once closed), for posting packets of other kinds.
    HANDLE port() const;
    DWORD count() const { return count_; }
    // The workers' thread handles in creation order (a failed creation leaves a null entry).
    const HANDLE* threads() const { return threads_.get(); }

  private:
    struct Shared;

    static DWORD WINAPI workerMain(LPVOID parameter);
    void waitForWorkers() const;

    // What the workers read; every worker holds its own share.
    std::shared_ptr<Shared> shared_;
    DWORD count_;
    std::unique_ptr<HANDLE[]> threads_;
    DWORD shutdownLimitMs_;
};

}  // namespace quoril
