// Threads entering and leaving the layer's blocking waits, told to an observer when one is
// installed. The extension installs none; test programs do, so that they can act once a waiter
// really waits instead of guessing with sleeps.
#pragma once

#include "platform/win32_types.h"

#ifndef _WIN32

namespace platform {

class WaitObserver {
  public:
    // port: the completion port waited on, or null for a wait for threads. Called with the
    // wait's own lock held: entered before the thread first blocks, left once it stops waiting.
    virtual void entered(HANDLE port) = 0;
    virtual void left(HANDLE port) = 0;

  protected:
    ~WaitObserver() = default;
};

// For the rest of the process; null removes it.
void setWaitObserver(WaitObserver* observer);

// One thread's wait, reported for the life of the scope.
class ObservedWait {
  public:
    explicit ObservedWait(HANDLE port);
    ~ObservedWait();
    ObservedWait(const ObservedWait&) = delete;
    ObservedWait& operator=(const ObservedWait&) = delete;

  private:
    const HANDLE port_;
    WaitObserver* const observer_;
};

}  // namespace platform

#endif  // !_WIN32
