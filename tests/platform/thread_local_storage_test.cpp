// Thread-local storage slots.
#include "platform_test_support.h"

#include <vector>

namespace {

using platform_test::Gate;
using platform_test::startThread;
using platform_test::UniqueHandle;

// Gives each test a slot of its own. A test that frees it early must set slot_ back to
// TLS_OUT_OF_INDEXES, or TearDown would free the index a second time.
class TlsSlot : public ::testing::Test {
  protected:
    void SetUp() override {
        slot_ = TlsAlloc();
        ASSERT_NE(slot_, TLS_OUT_OF_INDEXES);
    }
    void TearDown() override {
        if (slot_ != TLS_OUT_OF_INDEXES) TlsFree(slot_);
    }
    DWORD slot_ = TLS_OUT_OF_INDEXES;
};

LPVOID tag(ULONG_PTR value) { return reinterpret_cast<LPVOID>(value); }

TEST_F(TlsSlot, EachThreadSeesOnlyItsOwnValue) {
    constexpr int kThreads = 8;
    // The test's own thread takes a value outside the 1 to 8 used by the others, so a mix-up would
    // show at the end.
    ASSERT_TRUE(TlsSetValue(slot_, tag(1000)));
    Gate allSet;
    std::vector<UniqueHandle> threads;
    // Built at full size and never grown, since a Gate holds a mutex and cannot be moved.
    std::vector<Gate> set(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // i is copied because the loop goes on changing it; the rest is shared by reference and
        // outlives the threads, which are waited for below.
        threads.emplace_back(startThread([&, i] {
            const bool startedEmpty = TlsGetValue(slot_) == nullptr;
            TlsSetValue(slot_, tag(i + 1));
            set[i].open();
            allSet.wait();  // every thread has stored its value before any reads it back
            // Exit code 1 needs both halves: the slot was empty at the start although the main
            // thread had set it, and the thread's own value survived the others' writes.
            return DWORD{startedEmpty && TlsGetValue(slot_) == tag(i + 1)};
        }));
    }
    // Opening allSet before all eight have stored would let a thread read too early and miss an
    // overwrite by a later one.
    for (Gate& gate : set) gate.wait();
    allSet.open();
    for (auto& thread : threads) {
        ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
        DWORD ok = 0;
        GetExitCodeThread(thread.get(), &ok);
        EXPECT_EQ(ok, 1u);
    }
    EXPECT_EQ(TlsGetValue(slot_), tag(1000));
}

TEST_F(TlsSlot, ASlotNeverSetReadsNullWithSuccess) {
    // Null can be a genuine value, so callers tell it from a failure by the last error. A stale
    // code is planted to show that a successful read clears it.
    SetLastError(ERROR_INVALID_DATA);
    EXPECT_EQ(TlsGetValue(slot_), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_TRUE(TlsSetValue(slot_, tag(5)));
    SetLastError(ERROR_INVALID_DATA);
    EXPECT_EQ(TlsGetValue(slot_), tag(5));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(TlsSlot, AFreedSlotIsRefusedAndItsValueForgotten) {
    ASSERT_TRUE(TlsSetValue(slot_, tag(9)));
    ASSERT_TRUE(TlsFree(slot_));
    const DWORD freed = slot_;
    // Keeps TearDown from freeing the index again if the test stops early.
    slot_ = TLS_OUT_OF_INDEXES;

    EXPECT_FALSE(TlsFree(freed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TlsGetValue(freed), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsSetValue(freed, tag(1)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A slot handed out again (most likely the same index) starts empty.
    slot_ = TlsAlloc();
    ASSERT_NE(slot_, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(TlsGetValue(slot_), nullptr);
}

TEST(Tls, UnknownIndexesAreRefused) {
    for (DWORD index : {DWORD{TLS_OUT_OF_INDEXES}, DWORD{100000}}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(TlsFree(index));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(TlsGetValue(index), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Tls, RunningOutOfSlotsReportsOutOfIndexes) {
    std::vector<DWORD> slots;
    DWORD slot;
    // The size is tested first, so at the limit no further slot is taken. The limit only stops an
    // endless loop: reaching it leaves a valid index in slot and fails the check below.
    while (slots.size() < 100000 && (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES)
        slots.push_back(slot);
    EXPECT_EQ(slot, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(slots.empty());
    for (DWORD s : slots) EXPECT_TRUE(TlsFree(s));
    // Running out is not permanent: freed slots can be allocated again.
    slot = TlsAlloc();
    EXPECT_NE(slot, TLS_OUT_OF_INDEXES);
    TlsFree(slot);
}

}  // namespace
