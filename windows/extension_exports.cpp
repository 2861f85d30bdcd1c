// The three exports of the Windows build, which has no interpreter to run scripts with. A request
// still takes every step that needs none: it is posted to the worker pool and answered pending;
// a worker answers it through the control block's callbacks with the error the request procedure
// would send, writes the same message to the event log and reports the request done.
#include "diagnostics/http_exception.h"
#include "diagnostics/logger.h"
#include "host/request_queue.h"
#include "platform/crt.h"
#include "platform/isapi.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace quoril {
namespace {

constexpr const char* kDescription = "quoril without a Python interpreter";

// The variable's value up to its first NUL; empty when the host does not know it. A buffer too
// small is grown once to the size the host asks for.
std::string serverVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
    std::vector<char> buffer(20, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    std::string nameCopy(name);
    if (!ecb->GetServerVariable(ecb->ConnID, &nameCopy[0], buffer.data(), &size) &&
        size > buffer.size()) {
        buffer.assign(size, '\0');
        if (!ecb->GetServerVariable(ecb->ConnID, &nameCopy[0], buffer.data(), &size)) {
            return std::string();
        }
    }
    return std::string(buffer.begin(), std::find(buffer.begin(), buffer.end(), '\0'));
}

void sendError(EXTENSION_CONTROL_BLOCK* ecb, const HttpException& error) {
    std::string message = error.what();
    logError(message);

    const std::string status = std::to_string(error.statusCode) + " " + error.statusText();
    const std::string header = "content-length: " + std::to_string(message.size()) +
                               "\r\ncontent-type: text/plain\r\n\r\n";
    HSE_SEND_HEADER_EX_INFO head{};
    head.pszStatus = status.c_str();
    head.pszHeader = header.c_str();
    head.cchStatus = static_cast<DWORD>(status.size());
    head.cchHeader = static_cast<DWORD>(header.size());
    head.fKeepConn = FALSE;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &head, nullptr,
                               nullptr);

    DWORD count = static_cast<DWORD>(message.size());
    ecb->WriteClient(ecb->ConnID, message.data(), &count, 0);
}

DWORD answerRequest(LPVOID argument) {
    auto* ecb = static_cast<EXTENSION_CONTROL_BLOCK*>(argument);
    try {
        const std::string scriptName = serverVariable(ecb, "PATH_INFO");
        sendError(ecb, HttpException(500, "INTERNAL SERVER ERROR",
                                     "This build of quoril has no Python interpreter, so " +
                                         scriptName + " cannot run."));
    } catch (const std::bad_alloc&) {
        // Out of memory: whatever went out stays, and the request is still reported done.
    }
    DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
    return 0;
}

}  // namespace
}  // namespace quoril

extern "C" BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
    version->dwExtensionVersion = HSE_VERSION;
    sprintf_s(version->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "%s", quoril::kDescription);
    try {
        quoril::openRequestQueue(quoril::WorkerPool::kShutdownLimitMs);
    } catch (const std::bad_alloc&) {
        return FALSE;  // without workers nothing could ever be answered
    }
    return TRUE;
}

extern "C" DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    // Without a worker to take it (after TerminateExtension, say), nobody would finish it.
    return quoril::queueRequest(&quoril::answerRequest, ecb) ? HSE_STATUS_PENDING
                                                             : HSE_STATUS_ERROR;
}

extern "C" BOOL WINAPI TerminateExtension(DWORD /*flags*/) {
    // Every request already posted is answered, then the workers take their quit packets,
    // within the bounded wait.
    quoril::closeRequestQueue();
    return TRUE;
}
