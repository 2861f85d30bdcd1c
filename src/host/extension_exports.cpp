// The three entry points through which the web server drives the extension.
#include "diagnostics/logger.h"
#include "gateway/request_procedure.h"
#include "host/interpreter_startup.h"
#include "host/request_queue.h"
#include "platform/crt.h"
#include "platform/isapi.h"
#include "platform/win32.h"
#include "python/interpreter_gate.h"
#include "python/python.h"

#include <exception>
#include <string>

#if defined(__GNUC__)
#define QUORIL_EXPORT __attribute__((visibility("default")))
#else
#define QUORIL_EXPORT
#endif

namespace quoril {

namespace {

DWORD requestProcedure(LPVOID argument) {
    return processRequest(static_cast<EXTENSION_CONTROL_BLOCK*>(argument));
}

}  // namespace

}  // namespace quoril

extern "C" {

QUORIL_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    pVer->dwExtensionVersion = PY_VERSION_HEX;
    sprintf_s(pVer->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "Python %s", PY_VERSION);
    try {
        if (!quoril::openRequestQueue(quoril::WorkerPool::kShutdownLimitMs)) {
            return TRUE;  // loaded already
        }
    } catch (const std::exception& failure) {
        // Without workers nothing can be served: refuse the load.
        quoril::logError(std::string("The worker pool could not be created: ") + failure.what());
        return FALSE;
    }
    try {
        quoril::startInterpreter();
    } catch (const std::exception& failure) {
        quoril::logError(std::string("Interpreter start-up failed: ") + failure.what());
    }
    // Start-up has logged why; requests then fail without entering a missing interpreter.
    if (!Py_IsInitialized()) {
        quoril::closeInterpreterGate();
    }
    return TRUE;
}

QUORIL_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    // Without a worker to take it (after TerminateExtension, say), nobody would finish it.
    return quoril::queueRequest(&quoril::requestProcedure, pECB) ? HSE_STATUS_PENDING
                                                                 : HSE_STATUS_ERROR;
}

QUORIL_EXPORT BOOL WINAPI TerminateExtension(DWORD dwFlags) {
    (void)dwFlags;
    // The pool goes first: every request already posted runs, then the workers take their quit
    // packets, within the bounded wait.
    quoril::closeRequestQueue();
    // A worker that outlived the wait never enters the interpreter again.
    quoril::closeInterpreterGate();
    quoril::stopInterpreter();
    return TRUE;
}

}  // extern "C"
