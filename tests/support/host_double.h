// A scripted stand-in for the web server: one control block whose four callbacks serve
// scripted server variables and a request body, and record every call made to them.
//
//   HostDouble host;
//   host.setServerVariable("PATH_INFO", "/app.py");
//   host.setBody("a=1&b=2", 3);          // 3 bytes preloaded, the rest through ReadClient
//   host.setReadLimit(2);                // ReadClient delivers at most 2 bytes per call
//   HttpContext context(host.ecb());
//   ...
//   host.written();                      // body bytes written so far
//   host.headerSends()[0].status;        // "200 OK"
//   host.waitUntilDone(5s);              // true once HSE_REQ_DONE_WITH_SESSION came
//
// Script the double before the extension gets the control block; the recording side is
// thread-safe and may be read while a worker thread serves the request.
#pragma once

#include "platform/isapi.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quoril::test {

class HostDouble {
  public:
    enum class Call { GetServerVariable, ReadClient, WriteClient, ServerSupportFunction };

    struct VariableQuery {
        std::string name;
        DWORD bufferSize;  // *lpdwSize as passed in
        BOOL result;
    };
    struct Read {
        DWORD asked;      // *lpdwSize as passed in
        DWORD delivered;  // bytes copied into the buffer
        BOOL result;
    };
    struct Write {
        std::string bytes;  // empty when byte recording is off
        DWORD size;         // *lpdwBytes as passed in
        DWORD flags;
    };
    struct HeaderSend {
        std::string status;  // pszStatus, cchStatus bytes
        std::string header;  // pszHeader, cchHeader bytes
        DWORD cchStatus;
        DWORD cchHeader;
        BOOL keepConn;
        bool nulTerminated;  // both texts end in a NUL right after the counted bytes
    };
    struct SupportCall {
        DWORD request;
        bool hadBuffer;  // lpvBuffer not null
        bool hadSize;    // lpdwSize not null
        bool hadDataType;
    };

    HostDouble();
    ~HostDouble();
    HostDouble(const HostDouble&) = delete;
    HostDouble& operator=(const HostDouble&) = delete;

    // The control block; its ConnID leads back to this double. Its fields may be changed
    // directly, for instance cbTotalBytes to declare more body than the client sends.
    EXTENSION_CONTROL_BLOCK* ecb() { return &ecb_; }
    static HostDouble& from(HCONN connection) { return *static_cast<HostDouble*>(connection); }

    // --- Script ------------------------------------------------------------------------
    void setServerVariable(const std::string& name, const std::string& value);
    void setServerVariables(const std::map<std::string, std::string>& variables);
    void removeServerVariable(const std::string& name);
    // Never set the thread's last error, as a host in another binary cannot (its
    // SetLastError is not ours): a buffer too small is then told by the needed size alone.
    void setReportSizeOnly(bool sizeOnly);

    // The body: cbTotalBytes = bytes.size(), the first preloaded bytes in lpbData (a buffer of
    // exactly cbAvailable bytes), the rest served by ReadClient.
    void setBody(const std::string& bytes, std::size_t preloaded);
    void setBody(const std::string& bytes) { setBody(bytes, bytes.size()); }
    // At most this many bytes per ReadClient call (0: no limit).
    void setReadLimit(std::size_t maxPerRead);
    // ReadClient fails (FALSE, size 0) once it has delivered this many bytes; 0 fails at once.
    void failReadsAfter(std::size_t deliveredBytes);
    // ReadClient reports this many bytes more than it delivered (a host gone wrong).
    void setReadOverReport(DWORD extra);
    void setWriteClientFails(bool fails);
    // WriteClient fails (FALSE) from the call after this many successful ones, as when the
    // client hangs up in the middle of a body.
    void failWritesAfter(std::size_t successfulWrites);
    void setServerSupportFails(bool fails);
    // Off: WriteClient records only sizes and never reads the bytes.
    void setRecordWriteBytes(bool record);

    // --- Records -----------------------------------------------------------------------
    std::vector<Call> calls() const;                   // every callback, in order
    std::vector<std::thread::id> callThreads() const;  // the thread of each of those calls
    // For each of those calls, whether the calling thread held the interpreter lock.
    std::vector<bool> callsUnderInterpreterLock() const;
    std::vector<VariableQuery> variableQueries() const;
    std::vector<Read> reads() const;
    std::vector<Write> writes() const;
    std::string written() const;  // all written bytes, concatenated
    std::vector<HeaderSend> headerSends() const;
    std::vector<SupportCall> supportCalls() const;  // every ServerSupportFunction call
    std::vector<DWORD> doneStatuses() const;        // statuses passed with DONE_WITH_SESSION
    std::size_t clientBytesDelivered() const;       // by ReadClient, in total
    bool done() const;
    // True once HSE_REQ_DONE_WITH_SESSION was called (at once if it was already).
    bool waitUntilDone(std::chrono::milliseconds timeout) const;
    // Forgets every record (the script stays).
    void clearRecords();

  private:
    static BOOL WINAPI getServerVariable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size);
    static BOOL WINAPI writeClient(HCONN connection, LPVOID buffer, LPDWORD size, DWORD flags);
    static BOOL WINAPI readClient(HCONN connection, LPVOID buffer, LPDWORD size);
    static BOOL WINAPI serverSupportFunction(HCONN connection, DWORD request, LPVOID buffer,
                                             LPDWORD size, LPDWORD dataType);

    void record(Call call);  // with mutex_ held

    EXTENSION_CONTROL_BLOCK ecb_{};
    std::string method_ = "GET";
    std::string empty_;
    std::unique_ptr<BYTE[]> preloaded_;

    mutable std::mutex mutex_;
    mutable std::condition_variable doneChanged_;
    std::map<std::string, std::string> variables_;
    bool sizeOnly_ = false;
    std::string clientBody_;  // the bytes after the preloaded ones
    std::size_t clientOffset_ = 0;
    std::size_t readLimit_ = 0;
    std::optional<std::size_t> failReadsAfter_;
    DWORD readOverReport_ = 0;
    bool writeFails_ = false;
    std::optional<std::size_t> failWritesAfter_;
    bool supportFails_ = false;
    bool recordWriteBytes_ = true;

    std::vector<Call> calls_;
    std::vector<std::thread::id> callThreads_;
    std::vector<bool> callLocks_;
    std::vector<VariableQuery> variableQueries_;
    std::vector<Read> reads_;
    std::vector<Write> writes_;
    std::vector<HeaderSend> headerSends_;
    std::vector<SupportCall> supportCalls_;
    std::vector<DWORD> doneStatuses_;
};

}  // namespace quoril::test
