// Judges a client that bytes of a response wait for: over each span of the send time-out it
// must take some of them, and at least the minimum rate's worth, or it is cut. A client that
// takes nothing for a span is the send time-out's case; one that takes a trickle (a byte a
// second) would otherwise hold its response, and its buffers, for as long as it likes.
#pragma once

#include <chrono>
#include <cstdint>

namespace quoril::server {

class SendPace {
  public:
    using Clock = std::chrono::steady_clock;

    // minBytesPerSecond 0: any progress within a span will do.
    SendPace(Clock::duration span, std::uint64_t minBytesPerSecond)
        : span_(span), minBytesPerSecond_(minBytesPerSecond) {}

    // Bytes wait for the client from now: a span begins unless one runs. When it is judged.
    Clock::time_point waiting(Clock::time_point now);
    void took(std::uint64_t bytes) { took_ += bytes; }
    // Nothing waits for the client any more: the span ends unjudged.
    void caughtUp() { running_ = false; }
    // At the span's end: false when the client took too little (cut it); otherwise a new span
    // begins now.
    bool keepsUp(Clock::time_point now);
    Clock::time_point deadline() const { return running_ ? deadline_ : Clock::time_point::max(); }

  private:
    const Clock::duration span_;
    const std::uint64_t minBytesPerSecond_;
    bool running_ = false;
    Clock::time_point start_;
    Clock::time_point deadline_;
    std::uint64_t took_ = 0;
};

}  // namespace quoril::server
