/*
 * Keeps one process-wide observer pointer; each wait reads it once, so entered and left reach the
 * same observer even if another is installed meanwhile.
 */
#include "platform/wait_observer.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<WaitObserver*> installed{nullptr};

}  // namespace

void setWaitObserver(WaitObserver* observer) {
    installed.store(observer, std::memory_order_release);
}

ObservedWait::ObservedWait(HANDLE port)
    : port_(port), observer_(installed.load(std::memory_order_acquire)) {
    if (observer_) observer_->entered(port_);
}

ObservedWait::~ObservedWait() {
    if (observer_) observer_->left(port_);
}

}  // namespace platform
