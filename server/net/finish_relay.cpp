/*
 * Collects callbacks under one mutex and runs them in batches on a single thread. offer() queues a
 * callback while running_ is set, run() swaps the whole queue out and calls it unlocked, and
 * stop() joins the thread before it runs the leftovers on its own caller's thread.
 */
#include "net/finish_relay.h"

#include <sys/prctl.h>

#include <system_error>

namespace quoril::server {

FinishRelay::~FinishRelay() { stop(); }

void FinishRelay::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || thread_.joinable()) return;
    try {
        thread_ = std::thread([this] { run(); });
        // Set while the mutex is still held: run() blocks on it, and would return at once if it
        // saw running_ false.
        running_ = true;
    } catch (const std::system_error&) {
        // No thread: the workers post themselves, as without load.
    }
}

void FinishRelay::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    // Offers that came after the thread's last look.
    std::vector<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(queue_);
    }
    for (auto& post : left) post();
}

bool FinishRelay::offer(std::function<void()> post) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return false;
        queue_.push_back(std::move(post));
        // The first offer to a sleeping relay clears sleeping_, so three offers before it wakes
        // cause one notify.
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) wake_.notify_one();
    return true;
}

void FinishRelay::run() {
    // The default slack of 50 microseconds would double the pause.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    using Clock = std::chrono::steady_clock;
    std::vector<std::function<void()>> taken;
    Clock::time_point lastEnd = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            // queue_ gets the emptied vector back with its capacity; posting unlocked lets a
            // callback call offer() without a deadlock.
            taken.swap(queue_);
            lock.unlock();
            for (auto& post : taken) post();
            taken.clear();
            lastEnd = Clock::now();
            lock.lock();
        }
        if (!running_) return;
        if (queue_.empty() && Clock::now() - lastEnd >= kLinger) {
            sleeping_ = true;
            wake_.wait(lock, [this] { return !running_ || !queue_.empty(); });
            sleeping_ = false;
            continue;
        }
        lock.unlock();
        std::this_thread::sleep_for(kInterval);
        lock.lock();
    }
}

}  // namespace quoril::server
