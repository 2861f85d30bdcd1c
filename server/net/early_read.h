// Without TLS, the read of a client's next bytes starts when its request is dispatched: those
// bytes then wake a network thread themselves, and a kept response that the extension's thread
// sent whole is handed over to that read instead of being posted to the network thread.
//
// The hand-over, shared by the network thread and the extension's thread:
//
//   Off    -> Armed    dispatch starts the early read for the request in the extension
//   Armed  -> Handed   the extension's thread sent the whole response (hand): the request's end
//                      is left to the network thread
//   Handed -> Off      the network thread takes it (the early read's end, a stop, a shed or the
//                      idle check), whichever comes first, and ends the request
//   Armed  -> Off      the request ended the usual way (its end posted to the network thread)
#pragma once

#include <boost/beast/core/error.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quoril::server {

class EarlyRead {
  public:
    using Clock = std::chrono::steady_clock;

    // Network thread: the read is in flight for the request in the extension.
    void arm() { state_.store(Armed); }
    void disarm() { state_.store(Off); }
    bool armed() const { return state_.load() == Armed; }
    // Extension thread: Armed -> Handed, at the time given. False when it was not armed, or was
    // turned off meanwhile (the caller then ends the request the usual way). Once handed, the
    // connection may be gone at any moment: the caller touches it no more.
    bool hand(Clock::time_point now) {
        doneAt_.store(now.time_since_epoch().count());
        int expected = Armed;
        return state_.compare_exchange_strong(expected, Handed);
    }
    // Network thread: true when a handed-over request was taken, which the caller then ends.
    bool take() { return state_.exchange(Off) == Handed; }
    // The same, but leaving an armed read as it is (the idle check).
    bool takeHanded() {
        int expected = Handed;
        return state_.compare_exchange_strong(expected, Off);
    }
    // When the request was handed over.
    Clock::time_point doneAt() const { return Clock::time_point(Clock::duration(doneAt_.load())); }

    // The read itself, on the network thread. While early, nothing waits for its bytes; whoever
    // wants them next adopts it with the continuation it would have given its own read.
    bool early = false;
    std::function<void()> adopter;
    // An early read that ended unadopted with an error leaves it here (its bytes stay in the
    // connection's buffer).
    boost::beast::error_code error;

  private:
    enum { Off, Armed, Handed };
    std::atomic<int> state_{Off};
    std::atomic<Clock::rep> doneAt_{0};
};

}  // namespace quoril::server
