// The calling thread's last error code.
#include "platform/win32.h"

namespace {

// In the static TLS block (a word of the room glibc keeps for libraries loaded later): read at a
// fixed offset from the thread pointer, without a __tls_get_addr call per query, which the
// extension makes about sixty times a request.
__attribute__((tls_model("initial-exec"))) thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

}  // extern "C"
