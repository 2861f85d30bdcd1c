/*
 * Plays the server's side of an ISAPI request in memory: setters store a script, static callbacks
 * placed in the control block act on it, and getters return copies of what was recorded. A
 * callback finds its object through ConnID, takes mutex_ for its whole run and logs itself with
 * record() before it looks at its arguments, so failed calls show up too.
 * HSE_REQ_DONE_WITH_SESSION stores a status and wakes waitUntilDone(). The extension reads the
 * control block's fields without the mutex, which is why setBody() has to run before the block is
 * handed over.
 */
#include "support/host_double.h"

#include "platform/win32.h"
#ifndef _WIN32
#include "python/python.h"
#endif

#include <algorithm>
#include <cstring>

namespace quoril::test {
namespace {

// Whether the calling thread holds the interpreter lock; the Windows build has no interpreter.
bool holdsInterpreterLock() {
#ifdef _WIN32
    return false;
#else
    // Initialisation is tested first, so a program that never started Python gets false without
    // the thread check being asked.
    return Py_IsInitialized() && PyGILState_Check();
#endif
}

}  // namespace

HostDouble::HostDouble() {
    ecb_.cbSize = sizeof(ecb_);
    ecb_.dwVersion = HSE_VERSION;
    ecb_.ConnID = this;
    ecb_.dwHttpStatusCode = 200;
    // The block holds plain pointers into this object's own strings, so the object must stay where
    // it is; for an empty string, &empty_[0] is the address of its terminating NUL.
    ecb_.lpszMethod = &method_[0];
    ecb_.lpszQueryString = &empty_[0];
    ecb_.lpszPathInfo = &empty_[0];
    ecb_.lpszPathTranslated = &empty_[0];
    ecb_.lpszContentType = &empty_[0];
    ecb_.GetServerVariable = &HostDouble::getServerVariable;
    ecb_.WriteClient = &HostDouble::writeClient;
    ecb_.ReadClient = &HostDouble::readClient;
    ecb_.ServerSupportFunction = &HostDouble::serverSupportFunction;
    // Gives lpbData a non-null buffer of zero bytes and sets both counts to 0 until a test scripts
    // a body.
    setBody(std::string());
}

HostDouble::~HostDouble() = default;

void HostDouble::setServerVariable(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    variables_[name] = value;
}

// Merges into the scripted set: names missing from the argument keep their values.
void HostDouble::setServerVariables(const std::map<std::string, std::string>& variables) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& variable : variables) {
        variables_[variable.first] = variable.second;
    }
}

void HostDouble::removeServerVariable(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    variables_.erase(name);
}

void HostDouble::setReportSizeOnly(bool sizeOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizeOnly_ = sizeOnly;
}

// Splits the body between the control block and ReadClient. With "a=1&b=2" and 3, cbTotalBytes is
// 7, cbAvailable is 3, lpbData holds "a=1" and clientBody_ holds "&b=2". The old buffer is freed,
// so an lpbData pointer copied earlier is dead afterwards; read limits and scripted failures stay
// in force.
void HostDouble::setBody(const std::string& bytes, std::size_t preloaded) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this bound, a count above the body's size would make memcpy read past the bytes and
    // substr throw.
    preloaded = std::min(preloaded, bytes.size());
    // Exactly cbAvailable bytes, so that a read past them shows under AddressSanitizer.
    preloaded_.reset(new BYTE[preloaded]);
    std::memcpy(preloaded_.get(), bytes.data(), preloaded);
    clientBody_ = bytes.substr(preloaded);
    clientOffset_ = 0;
    ecb_.cbTotalBytes = static_cast<DWORD>(bytes.size());
    ecb_.cbAvailable = static_cast<DWORD>(preloaded);
    ecb_.lpbData = preloaded_.get();
}

void HostDouble::setReadLimit(std::size_t maxPerRead) {
    std::lock_guard<std::mutex> lock(mutex_);
    readLimit_ = maxPerRead;
}

// The count covers ReadClient's bytes alone, not the preloaded ones, and starts again from 0 with
// setBody().
void HostDouble::failReadsAfter(std::size_t deliveredBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    failReadsAfter_ = deliveredBytes;
}

void HostDouble::setReadOverReport(DWORD extra) {
    std::lock_guard<std::mutex> lock(mutex_);
    readOverReport_ = extra;
}

void HostDouble::setWriteClientFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeFails_ = fails;
}

// Measured against the recorded writes, so clearRecords() starts the count afresh.
void HostDouble::failWritesAfter(std::size_t successfulWrites) {
    std::lock_guard<std::mutex> lock(mutex_);
    failWritesAfter_ = successfulWrites;
}

void HostDouble::setServerSupportFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    supportFails_ = fails;
}

void HostDouble::setRecordWriteBytes(bool record) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordWriteBytes_ = record;
}

std::vector<HostDouble::Call> HostDouble::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::thread::id> HostDouble::callThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callThreads_;
}

std::vector<bool> HostDouble::callsUnderInterpreterLock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callLocks_;
}

std::vector<HostDouble::VariableQuery> HostDouble::variableQueries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return variableQueries_;
}

std::vector<HostDouble::Read> HostDouble::reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

std::vector<HostDouble::Write> HostDouble::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

// Includes the bytes of writes answered with FALSE, since writeClient() records those as well.
std::string HostDouble::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const Write& write : writes_) {
        all += write.bytes;
    }
    return all;
}

std::vector<HostDouble::HeaderSend> HostDouble::headerSends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return headerSends_;
}

std::vector<HostDouble::SupportCall> HostDouble::supportCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return supportCalls_;
}

std::vector<DWORD> HostDouble::doneStatuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return doneStatuses_;
}

std::size_t HostDouble::clientBytesDelivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientOffset_;
}

bool HostDouble::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !doneStatuses_.empty();
}

// The predicate is tested under the mutex before the first wait and after each wake-up, so an
// earlier report is not missed and a spurious wake-up does not count. On timeout the result is the
// predicate's last value.
bool HostDouble::waitUntilDone(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return doneChanged_.wait_for(lock, timeout, [this] { return !doneStatuses_.empty(); });
}

// Afterwards done() is false again until the next report. clientOffset_ is left alone because it
// is the position in the scripted body: later reads carry on from there.
void HostDouble::clearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    callThreads_.clear();
    callLocks_.clear();
    variableQueries_.clear();
    reads_.clear();
    writes_.clear();
    headerSends_.clear();
    supportCalls_.clear();
    doneStatuses_.clear();
}

// The three vectors grow together, so index i in calls(), callThreads() and
// callsUnderInterpreterLock() means the same call.
void HostDouble::record(Call call) {
    calls_.push_back(call);
    callThreads_.push_back(std::this_thread::get_id());
    callLocks_.push_back(holdsInterpreterLock());
}

BOOL WINAPI HostDouble::getServerVariable(HCONN connection, LPSTR name, LPVOID buffer,
                                          LPDWORD size) {
    HostDouble& host = from(connection);
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.record(Call::GetServerVariable);
    const std::string asked = name != nullptr ? name : "";
    // Kept before *size is overwritten, so that the query record shows what the caller passed in.
    const DWORD given = size != nullptr ? *size : 0;
    auto record = [&](BOOL result) {
        host.variableQueries_.push_back({asked, given, result});
        return result;
    };
    const auto variable = host.variables_.find(asked);
    // An unknown name leaves *size as it was, which lets a caller tell it from a buffer that is
    // too small.
    if (variable == host.variables_.end() || size == nullptr) {
        if (!host.sizeOnly_) {
            SetLastError(ERROR_INVALID_INDEX);
        }
        return record(FALSE);
    }
    // The size includes the NUL: "/app.py" has 7 characters and needs 8, so a 7-byte buffer gets
    // FALSE with *size set to 8.
    const DWORD needed = static_cast<DWORD>(variable->second.size() + 1);
    if (buffer == nullptr || given < needed) {
        *size = needed;
        if (!host.sizeOnly_) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
        }
        return record(FALSE);
    }
    std::memcpy(buffer, variable->second.c_str(), needed);
    *size = needed;
    return record(TRUE);
}

BOOL WINAPI HostDouble::writeClient(HCONN connection, LPVOID buffer, LPDWORD size, DWORD flags) {
    HostDouble& host = from(connection);
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.record(Call::WriteClient);
    const DWORD count = size != nullptr ? *size : 0;
    Write write{std::string(), count, flags};
    if (host.recordWriteBytes_ && count > 0) {
        write.bytes.assign(static_cast<const char*>(buffer), count);
    }
    // Decided before this write is stored, so it does not count itself. With failWritesAfter(2)
    // the third call finds two entries and fails; failed writes are stored too, so the calls after
    // it fail as well.
    const bool fails = host.writeFails_ ||
                       (host.failWritesAfter_ && host.writes_.size() >= *host.failWritesAfter_);
    host.writes_.push_back(std::move(write));
    return fails ? FALSE : TRUE;
}

BOOL WINAPI HostDouble::readClient(HCONN connection, LPVOID buffer, LPDWORD size) {
    HostDouble& host = from(connection);
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.record(Call::ReadClient);
    const DWORD asked = size != nullptr ? *size : 0;
    if (size == nullptr || (host.failReadsAfter_ && host.clientOffset_ >= *host.failReadsAfter_)) {
        if (size != nullptr) {
            *size = 0;
        }
        host.reads_.push_back({asked, 0, FALSE});
        return FALSE;
    }
    // Once the client's bytes are used up, count is 0 and the call still returns TRUE: the end of
    // the data is an empty successful read, not a failure.
    std::size_t count = std::min<std::size_t>(asked, host.clientBody_.size() - host.clientOffset_);
    if (host.readLimit_ > 0) {
        count = std::min(count, host.readLimit_);
    }
    if (host.failReadsAfter_) {
        // Cannot underflow, as an offset at or past the limit has already returned above. With
        // failReadsAfter(5) and a read limit of 3, large reads of a long body deliver 3, then 2,
        // then fail.
        count = std::min(count, *host.failReadsAfter_ - host.clientOffset_);
    }
    std::memcpy(buffer, host.clientBody_.data() + host.clientOffset_, count);
    host.clientOffset_ += count;
    *size = static_cast<DWORD>(count) + host.readOverReport_;
    // The record keeps the bytes really copied, even when *size has just been raised by
    // readOverReport_.
    host.reads_.push_back({asked, static_cast<DWORD>(count), TRUE});
    return TRUE;
}

BOOL WINAPI HostDouble::serverSupportFunction(HCONN connection, DWORD request, LPVOID buffer,
                                              LPDWORD size, LPDWORD dataType) {
    HostDouble& host = from(connection);
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.record(Call::ServerSupportFunction);
    host.supportCalls_.push_back(
        {request, buffer != nullptr, size != nullptr, dataType != nullptr});
    // A scripted failure changes the return value alone: headers and done statuses are still
    // recorded, and waiters still wake.
    BOOL result = host.supportFails_ ? FALSE : TRUE;
    switch (request) {
        case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
            const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
            if (info == nullptr) {
                return FALSE;
            }
            // The NUL checks read one byte beyond each count, so both texts must have a readable
            // byte there.
            HeaderSend send{std::string(info->pszStatus, info->cchStatus),
                            std::string(info->pszHeader, info->cchHeader),
                            info->cchStatus,
                            info->cchHeader,
                            info->fKeepConn,
                            info->pszStatus[info->cchStatus] == '\0' &&
                                info->pszHeader[info->cchHeader] == '\0'};
            host.headerSends_.push_back(std::move(send));
            break;
        }
        case HSE_REQ_DONE_WITH_SESSION:
            // A null buffer is recorded as status 0, so the session still counts as done.
            host.doneStatuses_.push_back(buffer != nullptr ? *static_cast<const DWORD*>(buffer)
                                                           : 0);
            // Under the lock: a waiter may destroy the double as soon as it can see the status.
            host.doneChanged_.notify_all();
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            result = FALSE;
            break;
    }
    return result;
}

}  // namespace quoril::test
