// What the connections share with the server: the stop and close flags and the set of live
// connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quoril::server {

class Connection;

class ServerState {
  public:
    // Stopping: connections waiting for a request are closed, each response ends its connection.
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    void beginStopping() { stopping_.store(true, std::memory_order_release); }
    // Closing (a worker being recycled): every response announces and ends its connection's last
    // request, but a connection still gets the request it may be sending already.
    bool closing() const { return closing_.load(std::memory_order_acquire) || stopping(); }
    void beginClosing() { closing_.store(true, std::memory_order_release); }
    // A worker holding more than its share of the garden's connections lets `count` go: that
    // many of the next responses that would keep their connection open end it instead.
    void letGo(unsigned count) { letGo_.store(count, std::memory_order_relaxed); }
    // True for a response that is to end its connection so; counts it.
    bool takeLetGo() const {
        unsigned left = letGo_.load(std::memory_order_relaxed);
        while (left > 0 &&
               !letGo_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
        }
        return left > 0;
    }

    void add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.emplace(connection.get(), connection);
    }
    void remove(Connection* connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(connection);
        if (live_.size() <= abandoned_) drained_.notify_all();
    }
    // A connection whose request ran past the request time-out: the extension may hold it for
    // good, so the drain does not wait for it.
    void abandon() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++abandoned_;
        if (live_.size() <= abandoned_) drained_.notify_all();
    }
    std::size_t abandoned() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return abandoned_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }
    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Connection>> out;
        for (auto& [key, weak] : live_) {
            if (auto strong = weak.lock()) out.push_back(std::move(strong));
        }
        return out;
    }
    // True when every connection but the abandoned ones has ended before the deadline.
    bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return drained_.wait_until(lock, deadline, [this] { return live_.size() <= abandoned_; });
    }

  private:
    std::atomic<bool> stopping_{false};
    std::atomic<bool> closing_{false};
    mutable std::atomic<unsigned> letGo_{0};
    std::size_t abandoned_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable drained_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

}  // namespace quoril::server
