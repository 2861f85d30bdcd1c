// Critical sections: one holder at a time, re-entered by its holder.
#include "platform_test_support.h"

#include <vector>

namespace {

using platform_test::startThread;
using platform_test::UniqueHandle;

TEST(CriticalSection, ExcludesOtherThreadsAndLetsTheHolderReenter) {
    constexpr int kThreads = 8, kRounds = 20000;
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // Lambdas capture counter and section by reference, so both must outlive every thread.
    long counter = 0;  // guarded by section only
    std::vector<UniqueHandle> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(startThread([&] {
            for (int i = 0; i < kRounds; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
                // The thread still holds the section here, since it entered twice and has left
                // once; a section freed by the inner leave would let increments collide and get
                // lost.
                ++counter;
                LeaveCriticalSection(&section);
            }
            return DWORD{0};
        }));
    }
    for (auto& thread : threads)
        ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    // Two increments per round: 2 * 8 * 20000 = 320000.
    EXPECT_EQ(counter, 2L * kThreads * kRounds);
    DeleteCriticalSection(&section);
}

}  // namespace
