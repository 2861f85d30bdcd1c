/*
 * Measures a waiting client span by span: waiting() opens a span, and keepsUp() judges the bytes
 * counted in it and opens the next.
 */
#include "http/send_pace.h"

namespace quoril::server {

SendPace::Clock::time_point SendPace::waiting(Clock::time_point now) {
    if (!running_) {
        running_ = true;
        start_ = now;
        deadline_ = now + span_;
        took_ = 0;
    }
    return deadline_;
}

bool SendPace::keepsUp(Clock::time_point now) {
    if (!running_) return true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
    // took / elapsed >= rate, without a division.
    const bool kept = took_ > 0 && took_ * 1000 >= minBytesPerSecond_ *
                                                       static_cast<std::uint64_t>(elapsed.count());
    if (!kept) return false;
    // Cleared first, since waiting() leaves a running span, its deadline and its count alone.
    running_ = false;
    waiting(now);
    return true;
}

}  // namespace quoril::server
