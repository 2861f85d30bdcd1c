// Handles: values, closing, and closing what CloseHandle does not own.
#include "platform_test_support.h"

#include <set>

namespace {

using platform_test::startThread;

TEST(Handles, ClosingAHandleThatNamesNothingFails) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(CloseHandle(port));

    // Null, the invalid value, a number that was not handed out here, and a port whose handle was
    // closed just above, so that a second close is covered too.
    const HANDLE cases[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345678),
                            port};
    for (HANDLE handle : cases) {
        // Reset each round, or the code from the previous handle would satisfy the check below.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(handle)) << handle;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << handle;
    }
}

TEST(Handles, ValuesAreDistinctAndNeverNullOrInvalid) {
    std::set<HANDLE> seen;
    std::vector<HANDLE> ports, sources;
    // All the handles stay open until they have been compared, so two equal values would mean that
    // two live objects share one.
    for (int i = 0; i < 50; ++i) {
        ports.push_back(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
        sources.push_back(RegisterEventSourceA(nullptr, "quoril-test"));
    }
    // Adds a third kind of handle, to show that threads draw on the same set of distinct values as
    // ports and sources.
    HANDLE thread = startThread([] { return DWORD{0}; });
    for (HANDLE handle : ports) seen.insert(handle);
    for (HANDLE handle : sources) seen.insert(handle);
    seen.insert(thread);
    // 50 ports, 50 sources and 1 thread; a set drops duplicates, so a repeated value would make it
    // smaller.
    EXPECT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen.count(nullptr), 0u);
    EXPECT_EQ(seen.count(INVALID_HANDLE_VALUE), 0u);

    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    for (HANDLE handle : ports) EXPECT_TRUE(CloseHandle(handle));
    // Event sources have their own closing call, as CloseHandle refuses them.
    for (HANDLE handle : sources) EXPECT_TRUE(DeregisterEventSource(handle));
    EXPECT_TRUE(CloseHandle(thread));

    // A closed handle's value is not handed out again.
    HANDLE next = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    EXPECT_EQ(seen.count(next), 0u);
    CloseHandle(next);
}

TEST(Handles, CloseHandleLeavesEventSourcesAlone) {
    HANDLE source = RegisterEventSourceA(nullptr, "quoril-test");
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(CloseHandle(source));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Succeeds only if the refused CloseHandle left the source open.
    EXPECT_TRUE(DeregisterEventSource(source));
}

}  // namespace
