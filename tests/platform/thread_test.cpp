// Threads: start, exit codes, handles, and the waits for their end.
#include "platform_test_support.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using platform_test::eventually;
using platform_test::Gate;
using platform_test::startThread;
using platform_test::UniqueHandle;

using Clock = std::chrono::steady_clock;

// The number travels in the pointer value itself, not behind an address, so no storage has to
// outlive the thread: 41 goes in and 42 comes back as the exit code. A null parameter counts as 0
// and gives 1.
DWORD WINAPI addOne(LPVOID parameter) {
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(parameter)) + 1;
}

TEST(Threads, RunTheRoutineAtOnceAndKeepItsResult) {
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &addOne, reinterpret_cast<LPVOID>(41), 0, &threadId);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(threadId, 0u);
    // An id equal to the caller's would mean that the handle does not stand for a thread of its
    // own.
    EXPECT_NE(threadId, GetCurrentThreadId());
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // Read only after the wait has succeeded: while the routine runs, the call reports
    // STILL_ACTIVE instead of a result. The handle has to stay open until then.
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, ReportStillActiveAndTheirOwnIdWhileRunning) {
    Gate gate;
    DWORD seenInside = 0;
    DWORD threadId = 0;
    UniqueHandle thread(startThread(
        [&] {
            seenInside = GetCurrentThreadId();
            // The gate holds the routine here, so the checks of the running state do not depend on
            // timing.
            gate.wait();
            return DWORD{7};
        },
        &threadId));
    ASSERT_TRUE(thread);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A zero timeout merely asks for the state and never blocks.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);
    gate.open();
    ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    // seenInside is a plain variable written by the other thread. The completed wait puts that
    // write before this read, so it needs no atomic.
    EXPECT_EQ(seenInside, threadId);
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 7u);
    // A wait does not use up the end of a thread: a second one succeeds at once.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
}

TEST(Threads, CreationRefusesWhatIsNotOffered) {
    const struct {
        LPTHREAD_START_ROUTINE routine;
        DWORD flags;
    } cases[] = {{nullptr, 0}, {&addOne, CREATE_SUSPENDED}, {&addOne, 0x10000}};
    for (const auto& c : cases) {
        // Reset before each call, so that the error of the previous case cannot pass for this
        // one's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateThread(nullptr, 0, c.routine, nullptr, c.flags, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Threads, FailedThreadStartReportsNoMemory) {
    // No address space holds a petabyte of stack.
    const SIZE_T hugeStack = SIZE_T{1} << 50;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateThread(nullptr, hugeStack, &addOne, nullptr, 0, nullptr), nullptr);
    // Unlike the refused calls above, the arguments are well formed here, so the error has to
    // speak of memory and not of a parameter.
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(Threads, AGivenStackSizeIsHonoured) {
    // Rounded up to what the system needs; the routine runs on it.
    for (SIZE_T size : {SIZE_T{1}, SIZE_T{100000}, SIZE_T{1} << 20}) {
        // The sizes run from a single byte over 100000, which is no multiple of a 4096-byte page,
        // to 1048576, which is one.
        HANDLE thread = CreateThread(nullptr, size, &addOne, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr) << size;
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
}

TEST(Threads, ClosingTheHandleDoesNotStopTheThread) {
    Gate gate;
    std::promise<void> finished;
    HANDLE thread = startThread([&] {
        // Holding the thread here makes sure that the handle is closed while it still runs.
        gate.wait();
        finished.set_value();
        return DWORD{0};
    });
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(CloseHandle(thread));
    gate.open();
    // With the handle gone, the promise is the sign that the routine ran to its end. The limit
    // turns a stopped thread into a failure instead of a hang.
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(Threads, AWaiterOutlivesTheClosingOfTheHandle) {
    Gate gate;
    HANDLE thread = startThread([&] {
        gate.wait();
        return DWORD{0};
    });
    ASSERT_NE(thread, nullptr);
    std::promise<DWORD> result;
    std::thread waiter([&] { result.set_value(WaitForSingleObject(thread, INFINITE)); });
    // The handle may be closed only once the waiter is inside its wait. Closed earlier, it would
    // be refused as invalid and the wait would return WAIT_FAILED.
    ASSERT_TRUE(eventually([] { return platform::threadWaiters() == 1; }));
    ASSERT_TRUE(CloseHandle(thread));
    gate.open();
    EXPECT_EQ(result.get_future().get(), WAIT_OBJECT_0);
    waiter.join();
}

// Each thread blocks on its own gate and ends with its index as exit code, so a test decides which
// threads end and can tell them apart afterwards.
class SixtyFourThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
            // The routine gets the element's address and the index by value: the loop variable
            // changes, while the array elements stay where they are.
            Gate* gate = &gates_[i];
            threads_[i].reset(startThread([gate, i] {
                gate->wait();
                return i;
            }));
            ASSERT_TRUE(threads_[i]);
            handles_[i] = threads_[i].get();
        }
    }
    void TearDown() override {
        // Tests may leave gates shut, so all are opened before the wait. Only then can the threads
        // end and stop using gates_ before the members are destroyed.
        for (Gate& gate : gates_) gate.open();
        WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles_.data(), TRUE, INFINITE);
    }

    std::array<Gate, MAXIMUM_WAIT_OBJECTS> gates_;
    std::array<UniqueHandle, MAXIMUM_WAIT_OBJECTS> threads_;
    std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> handles_{};
};

TEST_F(SixtyFourThreads, WaitForAllTimesOutAtItsDeadlineThenSeesThemEnd) {
    const auto start = Clock::now();
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles_.data(), TRUE, 300),
              WAIT_TIMEOUT);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    // The upper bound is loose enough for a slow machine, yet it catches a timeout counted anew
    // for each handle: 64 times 300 ms would be 19.2 s.
    EXPECT_LT(elapsed, std::chrono::seconds(10));

    // All but the last ending is still not all of them.
    for (DWORD i = 0; i + 1 < MAXIMUM_WAIT_OBJECTS; ++i) gates_[i].open();
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles_.data(), TRUE, 100),
              WAIT_TIMEOUT);
    gates_[MAXIMUM_WAIT_OBJECTS - 1].open();
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles_.data(), TRUE, 30000),
              WAIT_OBJECT_0);
    for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        // Starts with a value that no thread here returns, so a call that leaves it unwritten
        // fails the comparison even for index 0.
        DWORD code = STILL_ACTIVE;
        EXPECT_TRUE(GetExitCodeThread(handles_[i], &code));
        EXPECT_EQ(code, i);
    }
}

TEST_F(SixtyFourThreads, WaitForAnyNamesTheThreadThatEnded) {
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles_.data(), FALSE, 0),
              WAIT_TIMEOUT);
    gates_[37].open();
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles_.data(), FALSE, INFINITE),
              WAIT_OBJECT_0 + 37);
    // With several ended, the lowest index is named.
    gates_[50].open();
    gates_[5].open();
    // An open gate only lets a thread go on. Both must have ended before the poll below, or it
    // could name 37 or 50 instead of 5.
    ASSERT_EQ(WaitForSingleObject(handles_[50], INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(handles_[5], INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles_.data(), FALSE, 0),
              WAIT_OBJECT_0 + 5);
}

TEST(Waits, RejectBadArguments) {
    // A live handle of another kind: it is valid in itself, but no thread stands behind it.
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE ended = startThread([] { return DWORD{0}; });
    ASSERT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
    HANDLE closed = startThread([] { return DWORD{0}; });
    ASSERT_EQ(WaitForSingleObject(closed, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(CloseHandle(closed));

    // One entry above the limit, all naming the same ended thread, so that the count is the only
    // thing wrong. The last check passes 64 of them and succeeds, repeated handles included.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, ended);
    const struct {
        DWORD count;
        const HANDLE* handles;
        DWORD error;
    } cases[] = {
        {0, many.data(), ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, many.data(), ERROR_INVALID_PARAMETER},
        {1, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        for (BOOL waitAll : {TRUE, FALSE}) {
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, waitAll, 0), WAIT_FAILED);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // A bad handle fails the wait even beside a good one that has ended.
    for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, closed, port}) {
        const HANDLE pair[] = {ended, bad};
        for (BOOL waitAll : {TRUE, FALSE}) {
            SetLastError(ERROR_SUCCESS);
            // The infinite timeout shows that the handles are checked before any waiting, and with
            // waitAll false the ended thread alone would otherwise satisfy the wait.
            EXPECT_EQ(WaitForMultipleObjects(2, pair, waitAll, INFINITE), WAIT_FAILED);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(bad, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(bad, &code));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), TRUE, 0), WAIT_OBJECT_0);
    CloseHandle(ended);
    CloseHandle(port);
}

TEST(LastError, BelongsToEachThread) {
    SetLastError(111);
    DWORD seen = 0;
    UniqueHandle thread(startThread([&] {
        const DWORD initial = GetLastError();
        SetLastError(222);
        seen = GetLastError();
        return initial;
    }));
    ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    // Starts at 1, so the zero expected below must come from the thread.
    DWORD initial = 1;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &initial));
    EXPECT_EQ(initial, ERROR_SUCCESS);
    EXPECT_EQ(seen, 222u);
    EXPECT_EQ(GetLastError(), 111u);
}

TEST(Clock, TickCountAdvancesAtLeastAsLongAsASleep) {
    const DWORD before = GetTickCount();
    Sleep(20);
    // The unsigned difference holds even when the counter wraps between the calls: from 0xFFFFFFF0
    // to 0x00000004 it is 20.
    EXPECT_GE(GetTickCount() - before, 20u);
    Sleep(0);
}

}  // namespace
