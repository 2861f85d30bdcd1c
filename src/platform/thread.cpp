// Threads over POSIX threads and the waits for their end.
#include "platform/handle_table.h"
#include "platform/module_notifications.h"
#include "platform/thread_object.h"
#include "platform/win32.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace platform {
namespace {

// What the new thread receives: its own share of the thread object.
struct StartBlock {
    std::shared_ptr<ThreadObject> thread;
};

// Takes over the block, publishes the thread id, then runs the routine between the attach and
// detach notifications that ThreadEnd delivers.
void* threadMain(void* raw) {
    std::shared_ptr<ThreadObject> self;
    {
        // Owning the raw pointer here frees the block at the closing brace, before the routine
        // starts.
        std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw));
        self = std::move(block->thread);
    }

    WaitState& waits = waitState();
    {
        // The id is published before the attach notification, which needs the loader lock. A
        // CreateThread call made from inside DllMain holds that lock while it waits for this id,
        // so the opposite order would deadlock.
        std::lock_guard<std::mutex> lock(waits.mutex);
        self->threadId = GetCurrentThreadId();
    }
    waits.changed.notify_all();

    // Runs on every way out of the thread, also when the thread is ended from inside its
    // routine (pthread_exit unwinds it): the detach notification is still delivered and the
    // thread still counts as ended, only after that notification, as on Windows.
    class ThreadEnd {
      public:
        ThreadEnd(ThreadObject& thread, WaitState& waits)
            : thread_(thread), waits_(waits), notification_(deliverThreadAttach()) {}
        ThreadEnd(const ThreadEnd&) = delete;
        ThreadEnd& operator=(const ThreadEnd&) = delete;
        ~ThreadEnd() {
            // Delivered without the wait mutex, which is not recursive: a DllMain that waits for
            // threads or creates one locks it itself.
            deliverThreadDetach(notification_);
            {
                // Exit code and flag change under one lock, so whoever sees ended also sees the
                // final code.
                std::lock_guard<std::mutex> lock(waits_.mutex);
                thread_.exitCode = exitCode;
                thread_.ended = true;
            }
            waits_.changed.notify_all();
        }
        // Stays 0 when the routine never returns, as after pthread_exit.
        DWORD exitCode = 0;

      private:
        ThreadObject& thread_;
        WaitState& waits_;
        const ThreadNotification notification_;
    };

    // Declared after self, so it is destroyed first, while the thread object it refers to is still
    // held.
    ThreadEnd end(*self, waits);
    end.exitCode = self->routine(self->parameter);
    return nullptr;
}

// Owns a pthread_attr_t; ok_ records whether initialisation succeeded, and without it configure
// fails and nothing is destroyed.
class ThreadAttributes {
  public:
    ThreadAttributes() { ok_ = pthread_attr_init(&attr_) == 0; }
    ~ThreadAttributes() {
        if (ok_) pthread_attr_destroy(&attr_);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    // Detached, and with at least stackSize bytes of stack unless it is 0 (the default).
    bool configure(SIZE_T stackSize) {
        // Nobody joins these threads; their end is learnt from ThreadObject::ended instead.
        if (!ok_ || pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED) != 0) return false;
        if (stackSize == 0) return true;
        const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
        const SIZE_T least = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
        SIZE_T size = stackSize < least ? least : stackSize;
        // Rounds up to whole pages: with 4096-byte pages, 20000 leaves a remainder of 3616, so 480
        // is added to give 20480.
        if (size % page != 0) size += page - size % page;
        return pthread_attr_setstacksize(&attr_, size) == 0;
    }

    const pthread_attr_t* get() const { return &attr_; }

  private:
    pthread_attr_t attr_;
    bool ok_ = false;
};

}  // namespace

}  // namespace platform

using platform::ThreadObject;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    // Threads always start at once; CREATE_SUSPENDED and the other flags are not offered.
    if (!lpStartAddress || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    platform::ThreadAttributes attributes;
    if (!attributes.configure(dwStackSize)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<ThreadObject> thread;
    std::unique_ptr<platform::StartBlock> block;
    try {
        thread = std::make_shared<ThreadObject>(lpStartAddress, lpParameter);
        block.reset(new platform::StartBlock{thread});
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The handle is made before the thread, so a full table fails the call while there is still no
    // running thread to undo.
    const ULONG_PTR handle = platform::insertObject(thread);
    if (handle == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_t id;
    // On failure the block is still owned here and is freed on return; only the handle has to be
    // taken back.
    if (pthread_create(&id, attributes.get(), &platform::threadMain, block.get()) != 0) {
        platform::removeObject(handle, platform::kindMask(ThreadObject::kKind));
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The new thread may already have freed the block; release() only forgets the pointer and does
    // not touch it.
    block.release();  // the new thread owns it now

    if (lpThreadId) {
        platform::WaitState& waits = platform::waitState();
        std::unique_lock<std::mutex> lock(waits.mutex);
        // The id comes from gettid() in the new thread, so the creator has to wait for it; 0 means
        // not yet published.
        waits.changed.wait(lock, [&] { return thread->threadId != 0; });
        *lpThreadId = thread->threadId;
    }
    return platform::toHandle(handle);
}

DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(gettid()); }

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Shares of the objects, so a handle closed meanwhile does not end the wait early.
    std::array<std::shared_ptr<ThreadObject>, MAXIMUM_WAIT_OBJECTS> threads;
    for (DWORD i = 0; i < nCount; ++i) {
        threads[i] = platform::findObjectAs<ThreadObject>(platform::handleValue(lpHandles[i]));
        if (!threads[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(dwMilliseconds);

    platform::WaitState& waits = platform::waitState();
    std::unique_lock<std::mutex> lock(waits.mutex);
    return [&]() -> DWORD {
        for (;;) {
            if (bWaitAll) {
                DWORD ended = 0;
                while (ended < nCount && threads[ended]->ended) ++ended;
                if (ended == nCount) return WAIT_OBJECT_0;
            } else {
                for (DWORD i = 0; i < nCount; ++i) {
                    if (threads[i]->ended) return WAIT_OBJECT_0 + i;
                }
            }
            if (dwMilliseconds == INFINITE) {
                waits.changed.wait(lock);
            } else {
                if (Clock::now() >= deadline) return WAIT_TIMEOUT;
                waits.changed.wait_until(lock, deadline);
            }
        }
    }();
}

}  // extern "C"
