// FutexLock: one holder at a time, and no waiter left asleep once it is free.
#include "platform/futex_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// Many threads take it at once, often finding it held: every increment is seen, which a lost
// wake would turn into a hang and a second holder into a lost update.
TEST(FutexLock, HeldByOneThreadAtATimeUnderContention) {
    platform::FutexLock lock;
    long counter = 0;  // guarded by lock, deliberately not atomic
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<platform::FutexLock> hold(lock);
                const long seen = counter;
                if (i % 64 == 0) std::this_thread::yield();  // holds that outlast a spin
                counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
