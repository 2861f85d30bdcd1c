// The process-wide table behind every handle the layer hands out. Handle values are never
// reused, never 0 and never INVALID_HANDLE_VALUE, so a closed handle stays invalid.
#pragma once

#include "platform/kernel_object.h"
#include "platform/win32_types.h"

#include <memory>
#include <new>
#include <utility>

namespace platform {

// Enters the object; returns its handle value, or 0 when there is no memory for the entry.
ULONG_PTR insertObject(std::shared_ptr<KernelObject> object);

// Makes a T and enters it; its handle value, or 0 when there is no memory for either.
template <class T, class... Args>
ULONG_PTR insertNew(Args&&... args) {
    try {
        return insertObject(std::make_shared<T>(std::forward<Args>(args)...));
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// The object behind the handle if its kind is in kinds; null otherwise.
std::shared_ptr<KernelObject> findObject(ULONG_PTR handle, KindMask kinds);

// Takes the handle out of the table if its object's kind is in kinds and calls the object's
// handleClosed(); returns the object, or null when the handle named no such object.
std::shared_ptr<KernelObject> removeObject(ULONG_PTR handle, KindMask kinds);

template <class T>
std::shared_ptr<T> findObjectAs(ULONG_PTR handle) {
    return std::static_pointer_cast<T>(findObject(handle, kindMask(T::kKind)));
}

inline ULONG_PTR handleValue(HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle); }
inline HANDLE toHandle(ULONG_PTR value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace platform
