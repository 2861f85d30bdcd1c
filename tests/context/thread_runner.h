// Runs a test's body on a thread of its own, one that got the registry's attach notification
// or one that did not.
#pragma once

#include "context/thread_context_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace quoril::test {

inline DWORD WINAPI runFunction(LPVOID parameter) {
    (*static_cast<std::function<void()>*>(parameter))();
    return 0;
}

// Runs body on a thread started with CreateThread (attach and detach notifications) or on a
// std::thread (no attach notification), and returns once the thread has ended. Without a Windows
// loader only the platform layer's threads are notified. On Windows every thread started after
// the load is, so there the std::thread first gives up its map, as a thread that predates the
// load, or found no memory for its map, has none; Windows still tells it when it ends.
inline void runOnThread(bool layerThread, std::function<void()> body) {
    if (!layerThread) {
        std::thread([&body] {
#ifdef _WIN32
            freeThreadContextMap();
#endif
            body();
        }).join();
        return;
    }
    HANDLE thread = CreateThread(nullptr, 0, &runFunction, &body, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

inline const char* threadKind(bool layerThread) {
    return layerThread ? "layer thread" : "std::thread";
}

}  // namespace quoril::test
