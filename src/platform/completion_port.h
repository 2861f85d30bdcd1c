// How long a thread may hold a completion port's packet before it stops counting against the
// port's concurrency value while it computes.
#pragma once

#include <chrono>

namespace platform {

std::chrono::nanoseconds longRunBound();

// For tests that need a spinning thread to stay counted; zero restores the usual bound.
void setLongRunBound(std::chrono::nanoseconds bound);

}  // namespace platform
