// The response head and body on their way to the server, and the request's environ.
#include "context/http_response.h"

#include "context/http_context.h"
#include "platform/completion_port.h"
#include "platform/isapi.h"
#include "python/interpreter_gate.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quoril {
namespace {

// A write this large is the network's work for a while: meanwhile another worker may run.
constexpr std::size_t kLongWrite = 64 * 1024;

}  // namespace

HttpResponse::HttpResponse()
    : headers(std::make_shared<HeaderMap>()), headersSent(0), status("200 OK") {
    setHeader("content-type", "text/plain");
    // Last step: nothing after it may throw, so the dictionary is never dropped without the lock.
    bool made = false;
    {
        // A stopped interpreter is never entered again; the request fails without it.
        InterpreterHold lock;
        if (!lock.held()) {
            throw std::runtime_error("The interpreter is not running.");
        }
        // Room for a usual environ's keys at once (the fixed variables that have values, a
        // few headers, the wsgi ones), so that filling it resizes it seldom if ever.
        environ = PyObjectPtr(_PyDict_NewPresized(kEnvironRoom));
        made = static_cast<bool>(environ);
        if (!made) {
            PyErr_Clear();
        }
    }
    // Users of the response rely on a dictionary being there.
    if (!made) {
        throw std::bad_alloc();
    }
}

HttpResponse::~HttpResponse() {
    if (environ) {
        // With the interpreter stopped, the reference is left to it rather than dropped unlocked.
        InterpreterHold lock;
        environ.reset();
    }
}

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
    headers->set(name, value);
}

void HttpResponse::addHeader(const std::string& name, const std::string& value) {
    headers->add(name, value);
}

void HttpResponse::addHeader(std::string&& name, std::string&& value) {
    headers->add(std::move(name), std::move(value));
}

void HttpResponse::clearHeaders() { headers->clear(); }

void HttpResponse::setContentLength(uint64_t count) {
    setHeader("content-length", std::to_string(count));
}

void HttpResponse::sendHeaders() {
    if (headersSent) {
        return;
    }
    std::size_t size = 2;
    for (const auto& entry : *headers) {
        size += entry.first.size() + entry.second->size() + 4;
    }
    std::string text;
    text.reserve(size);  // one block, not one per doubling
    for (const auto& entry : *headers) {
        text += entry.first;
        text += ": ";
        text += *entry.second;
        text += "\r\n";
    }
    text += "\r\n";
    const std::string statusText = getStatus();

    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = statusText.c_str();
    info.pszHeader = text.c_str();
    info.cchStatus = static_cast<DWORD>(statusText.size());
    info.cchHeader = static_cast<DWORD>(text.size());
    info.fKeepConn = FALSE;
    EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
    {
        const InterpreterRelease release;
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                                   nullptr);
    }
    headersSent = 1;
}

bool HttpResponse::writeBody(const std::string& bytes) {
    return writeBody(bytes.data(), bytes.size());
}

bool HttpResponse::writeBody(const char* bytes, std::size_t length) {
    sendHeaders();
    EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
    // One call for anything a DWORD can count; more than that goes in pieces rather than
    // having its length cut to 32 bits.
    constexpr std::size_t kMaxPiece = std::numeric_limits<DWORD>::max();
    std::size_t offset = 0;
    do {
        const std::size_t pieceLength = std::min(length - offset, kMaxPiece);
        DWORD count = static_cast<DWORD>(pieceLength);
        BOOL written = FALSE;
        {
            // The bytes stay valid meanwhile: the caller owns what they belong to.
            const InterpreterRelease release;
            std::optional<platform::IoWait> wait;
            if (pieceLength >= kLongWrite) wait.emplace();
            written = ecb->WriteClient(ecb->ConnID, const_cast<char*>(bytes) + offset, &count, 0);
        }
        if (!written) {
            bodyTruncated = true;
            return false;
        }
        offset += pieceLength;
    } while (offset < length);
    return true;
}

}  // namespace quoril
