// One lock per script module: a module's execution and the fetch of what it bound are never
// interleaved with another request's execution of the same module.
#pragma once

#include <mutex>
#include <string>

namespace quoril {

// Holds the lock of the module named moduleName for its scope. Made with the interpreter lock
// held; while it waits for another request to finish with the module it gives the interpreter
// lock up, so that request (and every other) can go on. Locks are made on first use and kept.
class ModuleLock {
  public:
    explicit ModuleLock(const std::string& moduleName);
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

  private:
    // Released on every way out, also when the thread is ended while it takes the
    // interpreter lock back (the interpreter finalising).
    std::unique_lock<std::mutex> held_;
};

}  // namespace quoril
