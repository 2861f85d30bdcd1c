// How many threads are blocked in the layer's waits, so that tests can act once a waiter is
// really waiting instead of guessing with sleeps.
#pragma once

#include "platform/win32_types.h"

#include <cstddef>

#ifndef _WIN32

namespace platform {

// Threads inside GetQueuedCompletionStatus on the port (0 for a handle that is no port).
std::size_t portWaiters(HANDLE port);

// Threads inside WaitForSingleObject / WaitForMultipleObjects, on any threads.
std::size_t threadWaiters();

}  // namespace platform

#endif  // !_WIN32
