// Library notifications for the module's DllMain. Every notification is delivered under one
// process-wide lock, as a Windows loader does, so a thread's attach never overtakes the
// module's process attach.
#include "platform/module_notifications.h"

#include "platform/immortal.h"

#include <dlfcn.h>

#include <mutex>

namespace platform {
namespace {

struct ModuleState {
    std::recursive_mutex loaderLock;
    DllMainProc dllMain = nullptr;
    HINSTANCE instance = nullptr;
};

ModuleState& moduleState() {
    static Immortal<ModuleState> instance;
    return *instance;
}

// The base address of the object that holds the routine, as a Windows module handle is.
HINSTANCE moduleBase(DllMainProc dllMain) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(dllMain), &info) == 0) return nullptr;
    return info.dli_fbase;
}

}  // namespace

BOOL attachModule(DllMainProc dllMain) {
    if (!dllMain) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ModuleState& state = moduleState();
    std::lock_guard<std::recursive_mutex> lock(state.loaderLock);
    state.dllMain = dllMain;
    state.instance = moduleBase(dllMain);
    if (dllMain(state.instance, DLL_PROCESS_ATTACH, nullptr)) return TRUE;
    // A module whose attach failed counts as not loaded: it hears its process detach at once
    // and no thread notifications after that.
    dllMain(state.instance, DLL_PROCESS_DETACH, nullptr);
    state.dllMain = nullptr;
    state.instance = nullptr;
    return FALSE;
}

void detachModule() {
    ModuleState& state = moduleState();
    std::lock_guard<std::recursive_mutex> lock(state.loaderLock);
    if (!state.dllMain) return;
    state.dllMain(state.instance, DLL_PROCESS_DETACH, nullptr);
    state.dllMain = nullptr;
    state.instance = nullptr;
}

ThreadNotification deliverThreadAttach() {
    ModuleState& state = moduleState();
    std::lock_guard<std::recursive_mutex> lock(state.loaderLock);
    if (!state.dllMain) return {};
    state.dllMain(state.instance, DLL_THREAD_ATTACH, nullptr);
    return {state.dllMain, state.instance};
}

void deliverThreadDetach(const ThreadNotification& notification) {
    if (!notification.dllMain) return;
    ModuleState& state = moduleState();
    std::lock_guard<std::recursive_mutex> lock(state.loaderLock);
    notification.dllMain(notification.instance, DLL_THREAD_DETACH, nullptr);
}

}  // namespace platform
