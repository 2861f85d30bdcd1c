// A call that may never return, waited for only until a deadline.
#pragma once

#include <chrono>
#include <functional>

namespace quoril::server {

// Runs call on a thread of its own and waits for it until deadline. True once it has returned
// in time (its thread is joined); false when it is still running at the deadline: its thread is
// then left running, and the caller is expected to end the process soon (the call may still use
// whatever it captured).
bool callWithDeadline(std::function<void()> call, std::chrono::steady_clock::time_point deadline);

}  // namespace quoril::server
