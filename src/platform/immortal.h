// Process-wide state of the platform layer that must outlive static destruction: threads the
// layer started may still end, and the module may still be detached, while the process exits.
#pragma once

#include <new>
#include <utility>

namespace platform {

// Holds one T that is constructed on first use and never destroyed.
template <class T>
class Immortal {
  public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }

    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
