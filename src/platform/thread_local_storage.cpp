// Thread-local storage: each index is one POSIX key, created without a destructor (the
// module's DLL_THREAD_DETACH is where per-thread values are released).
#include "platform/win32.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>

namespace {

// Which keys were handed out by TlsAlloc; glibc's keys are below PTHREAD_KEYS_MAX.
std::atomic<bool> allocated[PTHREAD_KEYS_MAX];

bool isAllocated(DWORD index) {
    return index < PTHREAD_KEYS_MAX && allocated[index].load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

DWORD WINAPI TlsAlloc(void) {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    if (key >= PTHREAD_KEYS_MAX) {
        pthread_key_delete(key);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    allocated[key].store(true, std::memory_order_release);
    return static_cast<DWORD>(key);
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
    if (dwTlsIndex >= PTHREAD_KEYS_MAX ||
        !allocated[dwTlsIndex].exchange(false, std::memory_order_acq_rel)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pthread_key_delete(static_cast<pthread_key_t>(dwTlsIndex));
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
    if (!isAllocated(dwTlsIndex)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Callers tell a stored null from a failure by the last error, so success clears it.
    SetLastError(ERROR_SUCCESS);
    return pthread_getspecific(static_cast<pthread_key_t>(dwTlsIndex));
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    if (!isAllocated(dwTlsIndex)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pthread_setspecific(static_cast<pthread_key_t>(dwTlsIndex), lpTlsValue) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
