#include "platform/handle_table.h"

#include "platform/futex_lock.h"
#include "platform/immortal.h"
#include "platform/win32.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

// Multiples of 4, as Windows hands out; INVALID_HANDLE_VALUE (all ones) is never one of them.
constexpr ULONG_PTR kHandleStep = 4;

// Nodes of removed entries kept for the next ones: a request's hash and provider come and go
// each time, and without this each cost the allocator a node.
constexpr std::size_t kSpareNodes = 16;

using Objects = std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>>;

struct HandleTable {
    HandleTable() { spare.reserve(kSpareNodes); }

    FutexLock mutex;  // every handle call takes it, mostly free
    Objects objects;
    std::vector<Objects::node_type> spare;  // empty nodes, their objects already moved out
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
    std::lock_guard<FutexLock> lock(t.mutex);
    const ULONG_PTR value = t.next;
    try {
        if (t.spare.empty()) {
            t.objects.emplace(value, std::move(object));
        } else {
            Objects::node_type node = std::move(t.spare.back());
            t.spare.pop_back();
            node.key() = value;
            node.mapped() = std::move(object);
            t.objects.insert(std::move(node));
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    t.next += kHandleStep;
    if (t.next == 0) t.next = kHandleStep;
    return value;
}

std::shared_ptr<KernelObject> findObject(ULONG_PTR handle, KindMask kinds) {
    HandleTable& t = table();
    std::lock_guard<FutexLock> lock(t.mutex);
    auto it = t.objects.find(handle);
    if (it == t.objects.end() || !accepts(*it->second, kinds)) return nullptr;
    return it->second;
}

std::shared_ptr<KernelObject> removeObject(ULONG_PTR handle, KindMask kinds) {
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& t = table();
        std::lock_guard<FutexLock> lock(t.mutex);
        auto it = t.objects.find(handle);
        if (it == t.objects.end() || !accepts(*it->second, kinds)) return nullptr;
        object = std::move(it->second);
        Objects::node_type node = t.objects.extract(it);
        // Within the room reserved, so the push cannot throw.
        if (t.spare.size() < kSpareNodes) t.spare.push_back(std::move(node));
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
