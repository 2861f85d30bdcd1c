// The three entry points through which the web server drives the extension.
#include "diagnostics/logger.h"
#include "gateway/request_procedure.h"
#include "host/extension_exports.h"
#include "host/interpreter_startup.h"
#include "host/worker_pool.h"
#include "platform/crt.h"
#include "platform/isapi.h"
#include "platform/win32.h"
#include "python/interpreter_gate.h"
#include "python/python.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>

#if defined(__GNUC__)
#define QUORIL_EXPORT __attribute__((visibility("default")))
#else
#define QUORIL_EXPORT
#endif

// Test builds shorten the pool's bounded shutdown wait to see what outlives it.
#ifndef QUORIL_POOL_SHUTDOWN_LIMIT_MS
#define QUORIL_POOL_SHUTDOWN_LIMIT_MS 120000
#endif

namespace quoril {

namespace {

// The process's one pool, from GetExtensionVersion to TerminateExtension, which takes it back
// into a unique_ptr. Never freed at unload: its workers could not end under the loader lock.
std::atomic<WorkerPool*> pool{nullptr};
// HttpExtensionProc calls between their look at the pool and the end of their post, so that
// the shutdown neither frees the pool under a post nor misses an item posted in time.
std::atomic<int> posting{0};

class PostingScope {
  public:
    PostingScope() { posting.fetch_add(1); }
    ~PostingScope() { posting.fetch_sub(1); }
    PostingScope(const PostingScope&) = delete;
    PostingScope& operator=(const PostingScope&) = delete;
};

DWORD requestProcedure(LPVOID argument) {
    return processRequest(static_cast<EXTENSION_CONTROL_BLOCK*>(argument));
}

void logError(const std::string& text) noexcept {
    try {
        getLogger(kEventSource)->reportError(text);
    } catch (const std::exception&) {
        // Nowhere left to report it.
    }
}

}  // namespace

WorkerPool* extensionPool() { return pool.load(); }

}  // namespace quoril

extern "C" {

QUORIL_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    pVer->dwExtensionVersion = PY_VERSION_HEX;
    sprintf_s(pVer->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "Python %s", PY_VERSION);
    if (quoril::pool.load() != nullptr) {
        return TRUE;  // loaded already
    }
    try {
        quoril::pool.store(new quoril::WorkerPool(QUORIL_POOL_SHUTDOWN_LIMIT_MS));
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
    const quoril::PostingScope scope;
    quoril::WorkerPool* const workers = quoril::pool.load();
    // After TerminateExtension no worker would ever finish the request.
    if (workers == nullptr) {
        return HSE_STATUS_ERROR;
    }
    std::unique_ptr<quoril::WorkItem> item(new (std::nothrow) quoril::WorkItem);
    if (!item) {
        return HSE_STATUS_ERROR;
    }
    item->procedure = &quoril::requestProcedure;
    item->argument = pECB;
    if (!workers->post(item.get())) {
        return HSE_STATUS_ERROR;
    }
    item.release();  // the pool's now
    return HSE_STATUS_PENDING;
}

QUORIL_EXPORT BOOL WINAPI TerminateExtension(DWORD dwFlags) {
    (void)dwFlags;
    // The pool goes first: every request already posted runs, then the workers take their quit
    // packets, within the bounded wait.
    std::unique_ptr<quoril::WorkerPool> workers(quoril::pool.exchange(nullptr));
    while (quoril::posting.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    workers.reset();
    // A worker that outlived the wait never enters the interpreter again.
    quoril::closeInterpreterGate();
    quoril::stopInterpreter();
    return TRUE;
}

}  // extern "C"
