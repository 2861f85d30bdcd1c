/*
 * Owns the exchanges given up on in a map keyed by address, so that release() can find one from a
 * bare pointer.
 */
#include "isapi/waiting_requests.h"

#include "isapi/exchange.h"

namespace quoril::server {

// Defined here, where Exchange is complete, as destroying the map's unique_ptrs requires.
WaitingRequests::WaitingRequests() = default;
WaitingRequests::~WaitingRequests() = default;

void WaitingRequests::keep(std::unique_ptr<Exchange> exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Exchange* key = exchange.get();
    abandoned_.emplace(key, std::move(exchange));
}

void WaitingRequests::release(const Exchange* exchange) {
    // Declared outside the locked block, so the Exchange is destroyed after the mutex is released.
    std::unique_ptr<Exchange> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = abandoned_.find(exchange);
        if (it == abandoned_.end()) return;
        gone = std::move(it->second);
        abandoned_.erase(it);
    }
}

std::size_t WaitingRequests::abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_.size();
}

}  // namespace quoril::server
