// Making and freeing the per-thread maps. In an object of its own, so that a test program can
// link a count of the maps alive around these two (--wrap) and libquoril.so carries none.
#include "context/thread_context_map.h"

#include <new>

namespace quoril {

std::unique_ptr<ThreadContextMap> newThreadContextMap(bool mayThrow) {
    return std::unique_ptr<ThreadContextMap>(mayThrow ? new ThreadContextMap
                                                      : new (std::nothrow) ThreadContextMap);
}

void deleteThreadContextMap(std::unique_ptr<ThreadContextMap> map) { map.reset(); }

}  // namespace quoril
