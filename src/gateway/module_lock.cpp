#include "gateway/module_lock.h"

#include "platform/completion_port.h"
#include "platform/immortal.h"
#include "python/python.h"

#include <map>

namespace quoril {

namespace {

struct LockTable {
    std::mutex guard;
    std::map<std::string, std::mutex> locks;  // nodes never move: references stay valid
};

// Never destroyed: a worker may still hold a module's lock while the process exits.
LockTable& lockTable() {
    static platform::Immortal<LockTable> table;
    return *table;
}

std::mutex& lockOf(const std::string& moduleName) {
    LockTable& table = lockTable();
    const std::lock_guard<std::mutex> guard(table.guard);
    return table.locks[moduleName];
}

}  // namespace

ModuleLock::ModuleLock(const std::string& moduleName)
    : held_(lockOf(moduleName), std::try_to_lock) {
    if (held_.owns_lock()) {
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    held_.lock();
    const platform::CountedWait forTheInterpreterLock;
    PyEval_RestoreThread(state);
}

}  // namespace quoril
