/*
 * Maps numeric handle values to shared objects under one mutex, so the rest of the layer can pass
 * handles around instead of pointers. Insertion hands out a number, look-up gives back a shared
 * reference if the object's kind is acceptable, and removal unlinks the entry before telling the
 * object its handle is gone.
 */
#include "platform/handle_table.h"

#include "platform/immortal.h"
#include "platform/win32.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace platform {
namespace {

// Multiples of 4, as Windows hands out; INVALID_HANDLE_VALUE (all ones) is never one of them.
constexpr ULONG_PTR kHandleStep = 4;

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> objects;
    ULONG_PTR next = kHandleStep;
};

HandleTable& table() {
    static Immortal<HandleTable> instance;
    return *instance;
}

// Tests one bit per kind: an eventSource is 4, and CloseHandle's set is 1 | 2 = 3, so 4 & 3 = 0
// refuses it.
bool accepts(const KernelObject& object, KindMask kinds) {
    return (kindMask(object.kind()) & kinds) != 0;
}

}  // namespace

ULONG_PTR insertObject(std::shared_ptr<KernelObject> object) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const ULONG_PTR value = t.next;
    try {
        t.objects.emplace(value, std::move(object));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // Advanced only after the entry is stored, so a failed insertion uses up no value.
    t.next += kHandleStep;
    if (t.next == 0) t.next = kHandleStep;
    return value;
}

std::shared_ptr<KernelObject> findObject(ULONG_PTR handle, KindMask kinds) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(handle);
    if (it == t.objects.end() || !accepts(*it->second, kinds)) return nullptr;
    // The copy is made under the lock and keeps the object alive even if another thread closes the
    // handle next.
    return it->second;
}

std::shared_ptr<KernelObject> removeObject(ULONG_PTR handle, KindMask kinds) {
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(handle);
        if (it == t.objects.end() || !accepts(*it->second, kinds)) return nullptr;
        // Moved out before the erase, so the object's destructor cannot run while the mutex is
        // held.
        object = std::move(it->second);
        t.objects.erase(it);
    }
    // Outside the table's lock: closing may wake waiters that look handles up again.
    object->handleClosed();
    return object;
}

}  // namespace platform

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    using platform::kindMask;
    using platform::ObjectKind;
    constexpr platform::KindMask closable =
        kindMask(ObjectKind::thread) | kindMask(ObjectKind::completionPort);
    if (!platform::removeObject(platform::handleValue(hObject), closable)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
