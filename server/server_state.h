// What the connections share with the server: the stop flag and the set of live connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quoril::server {

// Lets the network threads and whoever shuts the server down share one stop flag and one table of
// connections. add() and remove() bracket a connection's time in the table, and removing the last
// entry wakes waitUntilEmpty(). The flag is atomic and read without the mutex, which guards the
// table alone.
class Connection;

class ServerState {
  public:
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    void beginStopping() { stopping_.store(true, std::memory_order_release); }

    void add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.emplace(connection.get(), connection);
    }
    void remove(Connection* connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(connection);
        if (live_.empty()) drained_.notify_all();
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }
    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Connection>> out;
        for (auto& [key, weak] : live_) {
            // An entry whose connection is already being destroyed gives null here and is skipped,
            // though count() includes it until remove().
            if (auto strong = weak.lock()) out.push_back(std::move(strong));
        }
        return out;
    }
    // True when every connection has ended before the deadline.
    bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return drained_.wait_until(lock, deadline, [this] { return live_.empty(); });
    }

  private:
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable drained_;
    // Weak, so the table does not prolong a connection's life; the raw key is only compared, so it
    // still serves for remove() once lock() fails.
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

}  // namespace quoril::server
