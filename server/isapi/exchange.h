// One request handed to the extension: its EXTENSION_CONTROL_BLOCK and the four callbacks, which
// the extension calls from its own threads until it reports the request done; and the requests
// no worker has taken up yet. The ISAPI vocabulary ends here: the response goes on in the
// server's terms (response_sink.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/body_store.h"
#include "isapi.h"
#include "isapi/response_sink.h"
#include "isapi/server_variables.h"

namespace quoril::server {

class Extension;
class WaitingRequests;

// The connection that carries the request: told when the extension reports it done. May be
// called from any thread.
class ExchangeSink {
  public:
    virtual ~ExchangeSink() = default;
    // After it returns, the exchange may already be gone.
    virtual void finished(ResponseEnd end) = 0;
};

class Exchange {
  public:
    // body: the whole request body, received before dispatch. Its memory part becomes lpbData;
    // ReadClient serves the rest. totalBytes: the body's length (cbTotalBytes). The head and
    // body go to response; the request's end to owner.
    Exchange(RequestFacts&& facts, BodyStore body, std::uint64_t totalBytes, ResponseSink& response,
             ExchangeSink& owner);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The end an HSE_STATUS_* value reports.
    static ResponseEnd endOf(DWORD status);

    EXTENSION_CONTROL_BLOCK* ecb() { return &ecb_; }

    // HttpExtensionProc, the request waiting in queue until a worker takes it up. The end when
    // the extension answered at once; none while it keeps the request (HSE_STATUS_PENDING).
    std::optional<ResponseEnd> run(const Extension& extension, WaitingRequests& queue);
    // Just before HttpExtensionProc: the request waits in queue until a worker takes it up.
    void enterQueue(WaitingRequests& queue);
    // A worker has it (its first callback, or HttpExtensionProc answered at once): no longer
    // waiting. False for a request given up on.
    bool takeUp() {
        const State seen = state_.load(std::memory_order_acquire);
        return seen == State::Working || seen == State::Dispatched || takeUpWaiting();
    }
    // Gives up on a request no worker has taken up yet: it moves into the queue's keeping, every
    // later callback fails without reaching the sink, and HSE_REQ_DONE_WITH_SESSION frees it.
    // False, and nothing moved, when a worker already has it.
    static bool abandon(std::unique_ptr<Exchange>& exchange);

  private:
    enum class State { Dispatched, Waiting, Working, Abandoned };

    static BOOL WINAPI getServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
    static BOOL WINAPI writeClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
    static BOOL WINAPI readClient(HCONN conn, LPVOID buffer, LPDWORD size);
    static BOOL WINAPI serverSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                             LPDWORD dataType);

    ServerVariables variables_;
    BodyStore body_;
    BodyStore::Memory preloaded_;
    BYTE noPreloadedBytes_[1] = {0};
    ResponseSink& response_;
    ExchangeSink& owner_;
    EXTENSION_CONTROL_BLOCK ecb_;

    // Counted as working in queue_ from its take-up until it is reported done, once.
    void endWork();
    // takeUp for a request still waiting, or given up on.
    bool takeUpWaiting();

    std::mutex stateMutex_;
    std::atomic<State> state_{State::Dispatched};
    WaitingRequests* queue_ = nullptr;
    std::atomic<bool> working_{false};
};

// The script requests handed to the extension that no worker has taken up yet, as the server can
// tell from outside: a request counts from HttpExtensionProc until its first callback (a worker's
// first act on a request is to read a server variable). Requests the server gave up waiting for
// live on here until the extension reports them done.
class WaitingRequests {
  public:
    WaitingRequests();
    ~WaitingRequests();
    WaitingRequests(const WaitingRequests&) = delete;
    WaitingRequests& operator=(const WaitingRequests&) = delete;

    std::size_t count() const { return waiting_.load(std::memory_order_relaxed); }
    void entered() {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        if (mirror_) mirror_->fetch_add(1, std::memory_order_relaxed);
    }
    void left() {
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        if (mirror_) mirror_->fetch_sub(1, std::memory_order_relaxed);
    }
    // Requests a worker has taken up and not yet reported done: while this grows, idle workers
    // are still taking requests.
    std::size_t working() const { return working_.load(std::memory_order_relaxed); }
    void startedWork() { working_.fetch_add(1, std::memory_order_relaxed); }
    void endedWork() { working_.fetch_sub(1, std::memory_order_relaxed); }
    // The count is kept in `gauge` as well (the worker's counters, which the master reads).
    void mirrorInto(std::atomic<std::int64_t>* gauge) { mirror_ = gauge; }

    // An exchange given up on: kept until the extension is done with it.
    void keep(std::unique_ptr<Exchange> exchange);
    // The extension reported it done: it is freed.
    void release(const Exchange* exchange);
    std::size_t abandoned() const;

  private:
    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::size_t> working_{0};
    std::atomic<std::int64_t>* mirror_ = nullptr;
    mutable std::mutex mutex_;
    std::unordered_map<const Exchange*, std::unique_ptr<Exchange>> abandoned_;
};

}  // namespace quoril::server
