// The script requests handed to the extension that no worker has taken up yet, as the server can
// tell from outside: a request counts from HttpExtensionProc until its first callback (a worker's
// first act on a request is to read a server variable). Requests the server gave up waiting for
// live on here until the extension reports them done.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quoril::server {

class Exchange;

class WaitingRequests {
  public:
    WaitingRequests();
    ~WaitingRequests();
    WaitingRequests(const WaitingRequests&) = delete;
    WaitingRequests& operator=(const WaitingRequests&) = delete;

    std::size_t count() const { return waiting_.load(std::memory_order_relaxed); }
    void entered() { waiting_.fetch_add(1, std::memory_order_relaxed); }
    void left() { waiting_.fetch_sub(1, std::memory_order_relaxed); }

    // An exchange given up on: kept until the extension is done with it.
    void keep(std::unique_ptr<Exchange> exchange);
    // The extension reported it done: it is freed.
    void release(const Exchange* exchange);
    std::size_t abandoned() const;

  private:
    std::atomic<std::size_t> waiting_{0};
    mutable std::mutex mutex_;
    std::unordered_map<const Exchange*, std::unique_ptr<Exchange>> abandoned_;
};

}  // namespace quoril::server
