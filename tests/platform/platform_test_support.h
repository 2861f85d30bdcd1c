// Small helpers shared by the platform layer's tests.
#pragma once

#include "support/temp_dir.h"
#include "support/wait_probe.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform_test {

struct HandleCloser {
    void operator()(void* handle) const {
        if (handle) CloseHandle(handle);
    }
};

// A thread or port handle that is closed when it goes.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A latch: threads wait until it is opened, once.
class Gate {
  public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

inline DWORD WINAPI runFunction(LPVOID parameter) {
    std::unique_ptr<std::function<DWORD()>> function(
        static_cast<std::function<DWORD()>*>(parameter));
    return (*function)();
}

// Starts a thread through the layer's CreateThread that runs body and ends with its result.
inline HANDLE startThread(std::function<DWORD()> body, DWORD* threadId = nullptr) {
    auto function = std::make_unique<std::function<DWORD()>>(std::move(body));
    HANDLE thread = CreateThread(nullptr, 0, &runFunction, function.get(), 0, threadId);
    if (thread) function.release();
    return thread;
}

// Polls until condition holds; false if it did not within a generous bound.
inline bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using quoril::test::TempDir;

}  // namespace platform_test
