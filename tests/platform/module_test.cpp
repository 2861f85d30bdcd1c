// Library notifications delivered to an attached module's DllMain.
#include "platform/module.h"
#include "platform_test_support.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using platform_test::eventually;
using platform_test::Gate;
using platform_test::startThread;
using platform_test::UniqueHandle;

// One call of testDllMain. slotValue is read only on thread detach and is null for the other
// reasons.
struct Notification {
    DWORD reason;
    DWORD threadId;
    LPVOID slotValue;  // the thread's value in the module's slot, as DllMain saw it
};

// What a module's DllMain does: a slot per process, a tag per thread, and a record of calls.
struct Module {
    // Guards notifications, which testDllMain appends to from whichever thread is being notified.
    std::mutex mutex;
    std::vector<Notification> notifications;
    // TLS_OUT_OF_INDEXES means that no slot is held. It stays so after a refused attach, and the
    // process detach then knows that there is nothing to free.
    DWORD slot = TLS_OUT_OF_INDEXES;
    bool failAttach = false;
    HINSTANCE instance = nullptr;

    // Returns a copy in order of arrival, so a test can examine it without holding the lock.
    std::vector<Notification> of(DWORD threadId) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Notification> result;
        for (const Notification& n : notifications) {
            if (n.threadId == threadId) result.push_back(n);
        }
        return result;
    }
    std::vector<Notification> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return notifications;
    }
};

// DllMain has no parameter for context, so testDllMain finds the current test's record through
// this pointer. It must be set before attachModule and stay set until the last notification has
// come.
Module* module = nullptr;

// The thread's id dressed up as a pointer, to be compared but never followed. It differs between
// live threads, so a value from another thread's slot would be noticed.
LPVOID tagOf(DWORD threadId) { return reinterpret_cast<LPVOID>(ULONG_PTR{threadId}); }

// A thread that runs until the gate opens; back once it is running.
UniqueHandle runningUntil(Gate& gate, DWORD* id) {
    // Shared: the thread may still be opening it when this returns.
    auto running = std::make_shared<Gate>();
    // The new thread holds its own share of running but only a reference to gate, so the caller
    // must keep gate alive until the thread has ended.
    UniqueHandle thread(startThread(
        [running, &gate] {
            running->open();
            gate.wait();
            return DWORD{0};
        },
        id));
    // If the thread did not start, nobody would open the gate and this wait would never end.
    if (thread) running->wait();
    return thread;
}

BOOL WINAPI testDllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    std::lock_guard<std::mutex> lock(module->mutex);
    module->instance = instance;
    LPVOID slotValue = nullptr;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // Leaves before TlsAlloc, so a refused attach holds no slot.
            if (module->failAttach) break;
            module->slot = TlsAlloc();
            break;
        case DLL_THREAD_ATTACH:
            TlsSetValue(module->slot, tagOf(GetCurrentThreadId()));
            break;
        case DLL_THREAD_DETACH:
            slotValue = TlsGetValue(module->slot);
            break;
        case DLL_PROCESS_DETACH:
            if (module->slot != TLS_OUT_OF_INDEXES) TlsFree(module->slot);
            // A thread's detach can still arrive after this. It then looks up TLS_OUT_OF_INDEXES
            // and not a freed index that may already belong to someone else.
            module->slot = TLS_OUT_OF_INDEXES;
            break;
    }
    // Reached for every reason, so a refused attach is recorded as well.
    module->notifications.push_back({reason, GetCurrentThreadId(), slotValue});
    // FALSE only for a process attach that was told to fail.
    return !(reason == DLL_PROCESS_ATTACH && module->failAttach);
}

class ModuleNotifications : public ::testing::Test {
  protected:
    void SetUp() override { module = &module_; }
    void TearDown() override {
        // Detaching comes first because it may call testDllMain, which follows the module pointer.
        // For tests that have already detached, this does nothing more.
        platform::detachModule();
        module = nullptr;
    }

    Module module_;
};

TEST_F(ModuleNotifications, ProcessAttachAndDetachRunOnTheCallingThread) {
    ASSERT_TRUE(platform::attachModule(&testDllMain));
    EXPECT_NE(module_.instance, nullptr);  // the base of the object holding DllMain
    platform::detachModule();
    platform::detachModule();  // once detached, nothing more is delivered

    const auto all = module_.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].reason, DLL_PROCESS_ATTACH);
    EXPECT_EQ(all[1].reason, DLL_PROCESS_DETACH);
    EXPECT_EQ(all[0].threadId, GetCurrentThreadId());
    EXPECT_EQ(all[1].threadId, GetCurrentThreadId());
}

TEST_F(ModuleNotifications, LayerThreadsAttachAndDetachOnceEachOnThemselves) {
    ASSERT_TRUE(platform::attachModule(&testDllMain));
    constexpr int kThreads = 8;
    std::vector<UniqueHandle> threads;
    // Full size from the start, because startThread is given the address of an element and the
    // vector must not move.
    std::vector<DWORD> ids(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // The routine sees the value its own attach notification stored.
        threads.emplace_back(startThread(
            [] { return DWORD{TlsGetValue(module->slot) == tagOf(GetCurrentThreadId())}; },
            &ids[i]));
        ASSERT_TRUE(threads.back());
    }
    for (int i = 0; i < kThreads; ++i) {
        // All eight are started before the first wait, so their notifications may interleave. The
        // checks therefore look at the order within one thread only.
        ASSERT_EQ(WaitForSingleObject(threads[i].get(), INFINITE), WAIT_OBJECT_0);
        DWORD sawTag = 0;
        ASSERT_TRUE(GetExitCodeThread(threads[i].get(), &sawTag));
        EXPECT_EQ(sawTag, 1u);
        // Counted once the wait returns: the thread ends only after its detach.
        const auto notifications = module_.of(ids[i]);
        ASSERT_EQ(notifications.size(), 2u);
        EXPECT_EQ(notifications[0].reason, DLL_THREAD_ATTACH);
        EXPECT_EQ(notifications[1].reason, DLL_THREAD_DETACH);
        // The slot still holds its value during the detach, so a module can clean up per-thread
        // data there.
        EXPECT_EQ(notifications[1].slotValue, tagOf(ids[i]));
    }
    platform::detachModule();
    const auto all = module_.all();
    EXPECT_EQ(all.front().reason, DLL_PROCESS_ATTACH);
    EXPECT_EQ(all.back().reason, DLL_PROCESS_DETACH);
    // One process attach and detach plus two for each of 8 threads: 18.
    EXPECT_EQ(all.size(), 2u + 2 * kThreads);
}

TEST_F(ModuleNotifications, ThreadsTheLayerDidNotMakeGetNone) {
    ASSERT_TRUE(platform::attachModule(&testDllMain));
    DWORD id = 0;
    // Starts non-null, so a null afterwards shows that the thread did read the slot and that no
    // attach had filled it.
    LPVOID value = reinterpret_cast<LPVOID>(1);
    std::thread other([&] {
        id = GetCurrentThreadId();
        value = TlsGetValue(module->slot);
    });
    other.join();
    platform::detachModule();
    EXPECT_TRUE(module_.of(id).empty());
    EXPECT_EQ(value, nullptr);
}

TEST_F(ModuleNotifications, AThreadStartedBeforeAttachGetsNoDetach) {
    Gate gate;
    DWORD id = 0;
    // Returns only once the thread is running, which guarantees that it started before the module
    // was attached. It missed the attach, so it must get no detach either.
    UniqueHandle thread = runningUntil(gate, &id);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(platform::attachModule(&testDllMain));
    gate.open();
    ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    platform::detachModule();
    EXPECT_TRUE(module_.of(id).empty());
}

// What decides is whether the thread had its attach, not whether the module is still attached when
// it ends. The order must be process attach, thread attach, process detach, thread detach.
TEST_F(ModuleNotifications, AThreadThatOutlivesDetachStillGetsItsOneDetach) {
    ASSERT_TRUE(platform::attachModule(&testDllMain));
    Gate gate;
    DWORD id = 0;
    UniqueHandle thread = runningUntil(gate, &id);
    ASSERT_TRUE(thread);
    platform::detachModule();
    gate.open();
    ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);

    const auto all = module_.all();
    const auto notifications = module_.of(id);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0].reason, DLL_THREAD_ATTACH);
    EXPECT_EQ(notifications[1].reason, DLL_THREAD_DETACH);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].reason, DLL_PROCESS_DETACH);
    EXPECT_EQ(all[3].reason, DLL_THREAD_DETACH);
}

// A refused attach is still paired with one process detach, as on Windows. The thread started
// afterwards and the later detachModule add nothing, which leaves two entries.
TEST_F(ModuleNotifications, AFailedAttachLeavesNoModuleAttached) {
    module_.failAttach = true;
    EXPECT_FALSE(platform::attachModule(&testDllMain));
    UniqueHandle thread(startThread([] { return DWORD{0}; }));
    ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    platform::detachModule();

    const auto all = module_.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].reason, DLL_PROCESS_ATTACH);
    EXPECT_EQ(all[1].reason, DLL_PROCESS_DETACH);
    // A null DllMain is refused rather than called.
    EXPECT_FALSE(platform::attachModule(nullptr));
}

}  // namespace
