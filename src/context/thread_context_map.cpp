// The per-thread registry: one map per thread behind one thread-local slot.
#include "context/thread_context_map.h"

#include <memory>

namespace quoril {

const char* const kContextKey = "HttpContext";

DWORD registrySlot = TLS_OUT_OF_INDEXES;

namespace {

void deleteMap(ThreadContextMap* map) {
    if (map != nullptr) {
        deleteThreadContextMap(std::unique_ptr<ThreadContextMap>(map));
    }
}

ThreadContextMap* slotMap() {
    if (registrySlot == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    return static_cast<ThreadContextMap*>(TlsGetValue(registrySlot));
}

#ifdef _WIN32

// Windows tells the library of every thread's end, also of a thread that started before the
// load, so a map made on demand belongs to the slot like any other and the detach notification
// frees it. Thread-local owners would be destroyed around that notification, which reads them.
ThreadContextMap* keepOnDemand(std::unique_ptr<ThreadContextMap> map) { return map.release(); }

bool freeIfOnDemand(ThreadContextMap*) { return false; }

#else

// The calling thread's on-demand map, if it has one. Plain, so that asking (the process
// detach notification does, while the library is being unloaded) registers no thread-exit
// destructor; only a thread that really made a map touches onDemandMap.
thread_local ThreadContextMap* onDemandMapOfThread = nullptr;

// A thread that got no attach notification gets no detach notification either, so the map made
// for it on demand is owned here and freed with the thread's other thread-local objects.
class OnDemandMap {
  public:
    OnDemandMap() = default;
    OnDemandMap(const OnDemandMap&) = delete;
    OnDemandMap& operator=(const OnDemandMap&) = delete;
    ~OnDemandMap() { free(); }

    ThreadContextMap* get() const { return map_.get(); }
    void own(std::unique_ptr<ThreadContextMap> map);

    // Frees the map and clears the slot if it still names it.
    void free() {
        if (!map_) {
            return;
        }
        if (slotMap() == map_.get()) {
            TlsSetValue(registrySlot, nullptr);
        }
        deleteMap(map_.release());
        onDemandMapOfThread = nullptr;
    }

  private:
    std::unique_ptr<ThreadContextMap> map_;
};

thread_local OnDemandMap onDemandMap;

void OnDemandMap::own(std::unique_ptr<ThreadContextMap> map) {
    map_ = std::move(map);
    onDemandMapOfThread = map_.get();
}

ThreadContextMap* keepOnDemand(std::unique_ptr<ThreadContextMap> map) {
    onDemandMap.own(std::move(map));
    return onDemandMap.get();
}

// Frees the map if it is the one made on demand for the calling thread.
bool freeIfOnDemand(ThreadContextMap* map) {
    if (map != onDemandMapOfThread) {
        return false;
    }
    onDemandMap.free();
    return true;
}

#endif  // _WIN32

}  // namespace

ThreadContextMap* threadContextMap(bool create) {
    if (registrySlot == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    ThreadContextMap* map = slotMap();
    if (map != nullptr || !create) {
        return map;
    }
    std::unique_ptr<ThreadContextMap> made = newThreadContextMap(true);
    if (!TlsSetValue(registrySlot, made.get())) {
        deleteMap(made.release());
        return nullptr;
    }
    return keepOnDemand(std::move(made));
}

HttpContext* currentContext() {
    const ThreadContextMap* map = threadContextMap(false);
    if (map == nullptr) {
        return nullptr;
    }
    const auto entry = map->find(kContextKey);
    return entry == map->end() ? nullptr : entry->second;
}

void attachThreadContextMap() {
    if (registrySlot == TLS_OUT_OF_INDEXES || slotMap() != nullptr) {
        return;
    }
    std::unique_ptr<ThreadContextMap> map = newThreadContextMap(false);
    if (map && TlsSetValue(registrySlot, map.get())) {
        map.release();  // the slot owns it until the detach notification
    } else {
        deleteMap(map.release());
    }
}

void freeThreadContextMap() {
    ThreadContextMap* map = slotMap();
    if (map == nullptr) {
        return;
    }
    if (freeIfOnDemand(map)) {
        return;
    }
    TlsSetValue(registrySlot, nullptr);
    deleteMap(map);
}

}  // namespace quoril
