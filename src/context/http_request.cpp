// Server variables and the request body, over the preloaded bytes and ReadClient.
#include "context/http_request.h"

#include "context/http_context.h"
#include "platform/win32.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace quoril {

namespace {

std::atomic<uint64_t> nextSerial{1};

// The preloaded bytes that lie inside the body: a host reporting more than the body, or
// bytes without a buffer, must not make us read past either.
uint32_t preloadedCount(const EXTENSION_CONTROL_BLOCK& ecb) {
    if (ecb.lpbData == nullptr) {
        return 0;
    }
    return std::min(ecb.cbAvailable, ecb.cbTotalBytes);
}

// One ReadClient call into buffer; the count delivered, never more than asked, 0 on failure.
uint32_t readClient(const EXTENSION_CONTROL_BLOCK& ecb, char* buffer, uint32_t asked) {
    DWORD size = asked;
    if (!ecb.ReadClient(ecb.ConnID, buffer, &size)) {
        return 0;
    }
    return std::min<uint32_t>(size, asked);
}

}  // namespace

HttpRequest::HttpRequest() : serial(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

std::string HttpRequest::getServerVariable(const std::string& name) {
    const EXTENSION_CONTROL_BLOCK& ecb = *context->ecb;
    LPSTR variable = const_cast<LPSTR>(name.c_str());
    std::vector<char> buffer(20, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    SetLastError(0);
    if (!ecb.GetServerVariable(ecb.ConnID, variable, buffer.data(), &size)) {
        // A host in another binary cannot set our thread's last error, but it always reports
        // the needed size, so a size beyond the buffer means the same as the error code.
        const bool tooSmall = GetLastError() == ERROR_INSUFFICIENT_BUFFER || size > buffer.size();
        if (tooSmall && size > 0) {
            buffer.assign(size, '\0');
            ecb.GetServerVariable(ecb.ConnID, variable, buffer.data(), &size);
        }
    }
    // Up to the first NUL, and never past the buffer even if the host left none.
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return std::string(buffer.begin(), end);
}

std::string HttpRequest::readBytes(uint32_t count) {
    const EXTENSION_CONTROL_BLOCK& ecb = *context->ecb;
    // In 64 bits: a count near 2^32 must not wrap around and pass the test.
    if (count == 0 || static_cast<uint64_t>(position) + count > ecb.cbTotalBytes) {
        return std::string();
    }
    std::string result(count, '\0');
    uint32_t taken = 0;
    const uint32_t preloaded = preloadedCount(ecb);
    if (position < preloaded) {
        taken = std::min(count, preloaded - position);
        std::memcpy(&result[0], ecb.lpbData + position, taken);
        position += taken;
    }
    if (taken < count) {
        const uint32_t delivered = readClient(ecb, &result[taken], count - taken);
        position += delivered;
        taken += delivered;
    }
    result.resize(taken);
    return result;
}

std::string HttpRequest::readLine() {
    const EXTENSION_CONTROL_BLOCK& ecb = *context->ecb;
    std::string line;
    if (position >= ecb.cbTotalBytes) {
        return line;
    }
    const uint32_t preloaded = preloadedCount(ecb);
    if (position < preloaded) {
        const char* start = reinterpret_cast<const char*>(ecb.lpbData) + position;
        const std::size_t rest = preloaded - position;
        const void* feed = std::memchr(start, '\n', rest);
        const std::size_t length =
            feed != nullptr ? static_cast<const char*>(feed) - start + 1 : rest;
        line.assign(start, length);
        position += static_cast<uint32_t>(length);
        if (feed != nullptr) {
            return line;
        }
    }
    while (position < ecb.cbTotalBytes) {
        char byte = 0;
        if (readClient(ecb, &byte, 1) == 0) {
            break;
        }
        line.push_back(byte);
        ++position;
        if (byte == '\n') {
            break;
        }
    }
    return line;
}

}  // namespace quoril
