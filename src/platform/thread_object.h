// What a thread handle names, and the one lock and signal that every thread's start and end and
// every wait for threads share (a wait may span many threads).
#pragma once

#include "platform/immortal.h"
#include "platform/kernel_object.h"
#include "platform/win32.h"

#include <condition_variable>
#include <mutex>

#ifndef _WIN32

namespace platform {

struct WaitState {
    std::mutex mutex;
    std::condition_variable changed;
};

inline WaitState& waitState() {
    static Immortal<WaitState> instance;
    return *instance;
}

class ThreadObject final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::thread;

    ThreadObject(LPTHREAD_START_ROUTINE routine, LPVOID parameter)
        : KernelObject(kKind), routine(routine), parameter(parameter) {}

    const LPTHREAD_START_ROUTINE routine;
    const LPVOID parameter;

    // Guarded by waitState().mutex.
    DWORD threadId = 0;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
};

}  // namespace platform

#endif  // !_WIN32
