// Library and thread notifications: the registry slot lives from process attach to process
// detach, and each notified thread holds its own map in it.
#include "context/thread_context_map.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            quoril::registrySlot = TlsAlloc();
            if (quoril::registrySlot == TLS_OUT_OF_INDEXES) {
                return FALSE;
            }
            quoril::attachThreadContextMap();
            return TRUE;
        case DLL_THREAD_ATTACH:
            // A thread without a map still runs; it gets one on demand when it needs one.
            quoril::attachThreadContextMap();
            return TRUE;
        case DLL_THREAD_DETACH:
            quoril::freeThreadContextMap();
            return TRUE;
        case DLL_PROCESS_DETACH:
            quoril::freeThreadContextMap();
            if (quoril::registrySlot != TLS_OUT_OF_INDEXES) {
                TlsFree(quoril::registrySlot);
                // Maps made on demand that end later must not touch the released slot.
                quoril::registrySlot = TLS_OUT_OF_INDEXES;
            }
            return TRUE;
        default:
            return TRUE;
    }
}
