// What a HANDLE (or a CryptoAPI handle) names: one reference-counted object of the layer.
#pragma once

namespace platform {

enum class ObjectKind : unsigned {
    thread,
    completionPort,
    eventSource,
    cryptProvider,
    cryptHash,
};

// A set of kinds, for look-ups that accept more than one.
using KindMask = unsigned;

constexpr KindMask kindMask(ObjectKind kind) { return 1u << static_cast<unsigned>(kind); }

class KernelObject {
  public:
    explicit KernelObject(ObjectKind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;

    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind kind() const { return kind_; }

    // Called once, right after the handle has left the table; holders of the object keep it.
    virtual void handleClosed() {}

  private:
    const ObjectKind kind_;
};

}  // namespace platform
