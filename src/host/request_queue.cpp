#include "host/request_queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

namespace quoril {

namespace {

// From openRequestQueue to closeRequestQueue, which takes it back into a unique_ptr. Never
// freed at unload: its workers could not end under the loader lock.
std::atomic<WorkerPool*> pool{nullptr};
// queueRequest calls between their look at the pool and the end of their post, so that the
// shutdown neither frees the pool under a post nor misses an item posted in time.
std::atomic<int> posting{0};

class PostingScope {
  public:
    PostingScope() { posting.fetch_add(1); }
    ~PostingScope() { posting.fetch_sub(1); }
    PostingScope(const PostingScope&) = delete;
    PostingScope& operator=(const PostingScope&) = delete;
};

}  // namespace

bool openRequestQueue(DWORD shutdownLimitMs) {
    if (pool.load() != nullptr) {
        return false;
    }
    pool.store(new WorkerPool(shutdownLimitMs));
    return true;
}

bool queueRequest(DWORD (*procedure)(LPVOID), EXTENSION_CONTROL_BLOCK* ecb) {
    const PostingScope scope;
    WorkerPool* const workers = pool.load();
    if (workers == nullptr) {
        return false;
    }
    std::unique_ptr<WorkItem> item(new (std::nothrow) WorkItem);
    if (!item) {
        return false;
    }
    item->procedure = procedure;
    item->argument = ecb;
    if (!workers->post(item.get())) {
        return false;
    }
    item.release();  // the pool's now
    return true;
}

void closeRequestQueue() {
    std::unique_ptr<WorkerPool> workers(pool.exchange(nullptr));
    while (posting.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    workers.reset();
}

}  // namespace quoril
