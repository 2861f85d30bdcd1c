// One request handed to the extension: its EXTENSION_CONTROL_BLOCK and the four callbacks, which
// the extension calls from its own threads until it reports the request done.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "http/body_store.h"
#include "isapi.h"
#include "isapi/server_variables.h"

namespace quoril::server {

class WaitingRequests;

// What the callbacks act on: the connection that carries the request. Every member may be called
// from any thread.
class ExchangeSink {
  public:
    virtual ~ExchangeSink() = default;
    virtual BOOL writeClient(const void* data, DWORD size) = 0;
    virtual BOOL sendResponseHead(std::string_view status, std::string_view headers) = 0;
    // HSE_REQ_DONE_WITH_SESSION: after it returns, the exchange may already be gone.
    virtual void finished(DWORD status) = 0;
};

class Exchange {
  public:
    // body: the whole request body, received before dispatch. Its memory part becomes lpbData;
    // ReadClient serves the rest. totalBytes: the body's length (cbTotalBytes).
    Exchange(RequestFacts facts, BodyStore body, DWORD totalBytes, ExchangeSink& sink);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    EXTENSION_CONTROL_BLOCK* ecb() { return &ecb_; }

    // Just before HttpExtensionProc: the request waits in queue until a worker takes it up.
    void enterQueue(WaitingRequests& queue);
    // A worker has it (its first callback, or HttpExtensionProc answered at once): no longer
    // waiting. False for a request given up on.
    bool takeUp();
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
    ExchangeSink& sink_;
    EXTENSION_CONTROL_BLOCK ecb_;

    std::mutex stateMutex_;
    std::atomic<State> state_{State::Dispatched};
    WaitingRequests* queue_ = nullptr;
};

}  // namespace quoril::server
