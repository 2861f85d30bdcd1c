#include "support/wait_probe.h"

#include "platform/wait_observer.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

// Counts the waiters of each port (and of the waits for threads, under null).
class WaitCounts final : public WaitObserver {
  public:
    WaitCounts() { setWaitObserver(this); }

    void entered(HANDLE port) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[port];
    }
    void left(HANDLE port) override {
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

// Installed before main, so before any test starts a thread; never destroyed, since detached
// threads may still leave their waits while the process exits.
WaitCounts& counts() {
    static WaitCounts* const instance = new WaitCounts();
    return *instance;
}

const bool installed = (counts(), true);

}  // namespace

std::size_t portWaiters(HANDLE port) { return port ? counts().of(port) : 0; }

std::size_t threadWaiters() { return counts().of(nullptr); }

}  // namespace platform
