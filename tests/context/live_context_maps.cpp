// The count of the per-thread maps alive. The linker sends the registry's calls to
// newThreadContextMap and deleteThreadContextMap here (--wrap, by their linker names), so
// libquoril.so keeps no count.
#include "context/live_context_maps.h"

#include "context/thread_context_map.h"

#include <atomic>
#include <memory>

namespace {

std::atomic<std::size_t> liveMaps{0};

}  // namespace

namespace quoril {
namespace test {

std::size_t liveThreadContextMaps() { return liveMaps.load(std::memory_order_relaxed); }

}  // namespace test
}  // namespace quoril

using quoril::ThreadContextMap;

extern "C" {

std::unique_ptr<ThreadContextMap> __real__ZN6quoril19newThreadContextMapB5cxx11Eb(bool mayThrow);
void __real__ZN6quoril22deleteThreadContextMapESt10unique_ptrISt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPNS_11HttpContextESt4lessIS7_ESaISt4pairIKS7_S9_EEESt14default_deleteISG_EE(
    std::unique_ptr<ThreadContextMap> map);

std::unique_ptr<ThreadContextMap> __wrap__ZN6quoril19newThreadContextMapB5cxx11Eb(bool mayThrow) {
    std::unique_ptr<ThreadContextMap> map =
        __real__ZN6quoril19newThreadContextMapB5cxx11Eb(mayThrow);
    if (map) {
        liveMaps.fetch_add(1, std::memory_order_relaxed);
    }
    return map;
}

void __wrap__ZN6quoril22deleteThreadContextMapESt10unique_ptrISt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPNS_11HttpContextESt4lessIS7_ESaISt4pairIKS7_S9_EEESt14default_deleteISG_EE(
    std::unique_ptr<ThreadContextMap> map) {
    __real__ZN6quoril22deleteThreadContextMapESt10unique_ptrISt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPNS_11HttpContextESt4lessIS7_ESaISt4pairIKS7_S9_EEESt14default_deleteISG_EE(
        std::move(map));
    liveMaps.fetch_sub(1, std::memory_order_relaxed);
}

}  // extern "C"
