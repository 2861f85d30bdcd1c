// How long a thread may hold a completion port's packet before it stops counting against the
// port's concurrency value while it computes.
#pragma once

#include <chrono>

namespace platform {

// A run no longer counts against the value once, past this age, the thread has had a processor
// at least half of the time over as long again between two looks (long_run_bound.cpp).
std::chrono::nanoseconds longRunBound();

// A synchronous call that hands bytes to the network and waits for them to go (a large
// WriteClient): as a thread blocked in the kernel on Windows, the calling thread stops counting
// against the port it runs against meanwhile, so a packet waiting behind the value goes to
// another thread at once rather than at the next look. It counts again when the scope ends.
class IoWait {
  public:
    IoWait();
    ~IoWait();
    IoWait(const IoWait&) = delete;
    IoWait& operator=(const IoWait&) = delete;

  private:
    bool left_ = false;
};

// A wait for a lock that only threads running against the same port hold, and hand on as soon
// as they can (the interpreter lock): the calling thread goes on counting against its port
// meanwhile. Seen as blocked, it would let one more thread go, which could only queue for the
// same lock, and each such hand-over between them would let yet another go.
class CountedWait {
  public:
    CountedWait();
    ~CountedWait();
    CountedWait(const CountedWait&) = delete;
    CountedWait& operator=(const CountedWait&) = delete;

  private:
    bool counted_ = false;
};

}  // namespace platform
