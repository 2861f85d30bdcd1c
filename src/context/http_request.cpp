// Server variables and the request body, over the preloaded bytes and ReadClient.
#include "context/http_request.h"

#include "context/http_context.h"
#include "platform/completion_port.h"
#include "platform/win32.h"
#include "python/interpreter_gate.h"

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

// How much readLine asks ReadClient for at a time (never more than the rest of the body).
constexpr uint32_t kReadAheadBlock = 64 * 1024;

// Copies of at least this many preloaded bytes are made without the interpreter lock.
constexpr uint32_t kCopyWithoutLock = 64 * 1024;

// The preloaded bytes into buffer. A large copy gives the interpreter lock up and stops counting
// against the worker pool meanwhile, so that another request's Python runs while a body is
// copied: buffer is not yet any Python code's.
void copyPreloaded(char* buffer, const BYTE* from, uint32_t count) {
    if (count >= kCopyWithoutLock) {
        const InterpreterRelease release;
        const platform::IoWait wait;
        std::memcpy(buffer, from, count);
        return;
    }
    std::memcpy(buffer, from, count);
}

// One ReadClient call into buffer, with the interpreter lock given up while it waits for the
// client; the count delivered, never more than asked (0: the body ended early).
uint32_t readClient(const EXTENSION_CONTROL_BLOCK& ecb, char* buffer, uint32_t asked) {
    DWORD size = asked;
    BOOL read = FALSE;
    {
        const InterpreterRelease release;
        read = ecb.ReadClient(ecb.ConnID, buffer, &size);
    }
    if (!read) {
        throw BodyReadError();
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

void HttpRequest::getServerVariable(const char* name, std::string& value) {
    const std::string_view found = serverVariable(name);
    value.assign(found.data(), found.size());
}

std::string_view HttpRequest::serverVariable(const char* name) {
    const EXTENSION_CONTROL_BLOCK& ecb = *context->ecb;
    LPSTR variable = const_cast<LPSTR>(name);
    char* const room = variableRoom_->data();
    // Back to all zero: the last value, its NUL, and whatever else the host said it wrote.
    if (variableRoomUsed_ == 1) {
        room[0] = '\0';  // an unknown name's or an empty value's: no call for one byte
    } else {
        std::memset(room, 0, variableRoomUsed_);
    }
    variableRoomUsed_ = 0;
    DWORD size = static_cast<DWORD>(variableRoom_->size());
    SetLastError(0);
    const BOOL found = ecb.GetServerVariable(ecb.ConnID, variable, room, &size);
    const bool tooSmall =
        !found && (GetLastError() == ERROR_INSUFFICIENT_BUFFER || size > variableRoom_->size());
    // Up to the first NUL, and never past the room even if the host left none.
    const std::size_t length = ::strnlen(room, variableRoom_->size());
    const std::size_t written = found ? std::max<std::size_t>(size, length + 1) : length + 1;
    variableRoomUsed_ = std::min(written, variableRoom_->size());
    if (!(tooSmall && size > 0)) {
        return std::string_view(room, length);
    }
    longVariable_.assign(size, '\0');
    ecb.GetServerVariable(ecb.ConnID, variable, &longVariable_[0], &size);
    longVariable_.resize(::strnlen(longVariable_.data(), longVariable_.size()));
    return longVariable_;
}

uint32_t HttpRequest::takeReadAhead(char* buffer, uint32_t room) {
    const uint32_t count =
        static_cast<uint32_t>(std::min<std::size_t>(room, readAhead_.size() - readAheadOffset_));
    std::memcpy(buffer, readAhead_.data() + readAheadOffset_, count);
    readAheadOffset_ += count;
    position += count;
    if (readAheadOffset_ == readAhead_.size()) {
        readAhead_.clear();
        readAheadOffset_ = 0;
    }
    return count;
}

bool HttpRequest::fits(uint32_t count) const {
    // In 64 bits: a count near 2^32 must not wrap around and pass the test.
    return count != 0 && static_cast<uint64_t>(position) + count <= context->ecb->cbTotalBytes;
}

std::string HttpRequest::readBytes(uint32_t count) {
    if (!fits(count)) {
        return std::string();
    }
    std::string result(count, '\0');
    result.resize(readInto(&result[0], count));
    return result;
}

uint32_t HttpRequest::readInto(char* buffer, uint32_t count) {
    const EXTENSION_CONTROL_BLOCK& ecb = *context->ecb;
    uint32_t taken = 0;
    const uint32_t preloaded = preloadedCount(ecb);
    if (position < preloaded) {
        taken = std::min(count, preloaded - position);
        const BYTE* from = ecb.lpbData + position;
        position += taken;  // before the copy, which may give the interpreter lock up
        copyPreloaded(buffer, from, taken);
    }
    taken += takeReadAhead(buffer + taken, count - taken);
    // The server may deliver less than asked: ask again until the count is there.
    while (taken < count) {
        const uint32_t delivered = readClient(ecb, buffer + taken, count - taken);
        if (delivered == 0) {
            break;
        }
        position += delivered;
        taken += delivered;
    }
    return taken;
}

uint32_t HttpRequest::remaining() const {
    const uint32_t total = context->ecb->cbTotalBytes;
    return position < total ? total - position : 0;
}

std::string HttpRequest::readLine(std::size_t limit) {
    const EXTENSION_CONTROL_BLOCK& ecb = *context->ecb;
    std::string line;
    if (position >= ecb.cbTotalBytes || limit == 0) {
        return line;
    }
    // The length of the line's piece that starts at start (rest bytes there): up to and with its
    // line feed, never past the limit; whether the line ends with it.
    const auto piece = [&line, limit](const char* start, std::size_t rest, bool& ends) {
        const std::size_t room = std::min(rest, limit - line.size());
        const void* feed = std::memchr(start, '\n', room);
        const std::size_t length =
            feed != nullptr ? static_cast<const char*>(feed) - start + 1 : room;
        ends = feed != nullptr || line.size() + length == limit;
        return length;
    };
    bool ends = false;
    const uint32_t preloaded = preloadedCount(ecb);
    if (position < preloaded) {
        const char* start = reinterpret_cast<const char*>(ecb.lpbData) + position;
        const std::size_t length = piece(start, preloaded - position, ends);
        line.assign(start, length);
        position += static_cast<uint32_t>(length);
        if (ends) {
            return line;
        }
    }
    for (;;) {
        if (readAheadOffset_ < readAhead_.size()) {
            const std::size_t length = piece(readAhead_.data() + readAheadOffset_,
                                             readAhead_.size() - readAheadOffset_, ends);
            const std::size_t before = line.size();
            line.resize(before + length);
            takeReadAhead(&line[before], static_cast<uint32_t>(length));
            if (ends) {
                return line;
            }
        }
        // The read-ahead is used up here, so position is where the client's bytes continue.
        if (position >= ecb.cbTotalBytes) {
            return line;
        }
        std::string block(std::min(kReadAheadBlock, ecb.cbTotalBytes - position), '\0');
        const uint32_t delivered = readClient(ecb, &block[0], static_cast<uint32_t>(block.size()));
        if (delivered == 0) {
            return line;  // the body ended early
        }
        block.resize(delivered);
        readAhead_ = std::move(block);
        readAheadOffset_ = 0;
    }
}

}  // namespace quoril
