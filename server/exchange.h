// One request handed to the extension: its EXTENSION_CONTROL_BLOCK and the four callbacks, which
// the extension calls from its own threads until it reports the request done.
#pragma once

#include <string_view>
#include <vector>

#include "platform/isapi.h"
#include "server_variables.h"

namespace quoril::server {

// What the callbacks act on: the connection that carries the request. Every member may be called
// from any thread.
class ExchangeSink {
  public:
    virtual ~ExchangeSink() = default;
    // size in: room in buffer; out: bytes delivered (0 at the end of the body).
    virtual BOOL readClient(void* buffer, DWORD& size) = 0;
    virtual BOOL writeClient(const void* data, DWORD size) = 0;
    virtual BOOL sendResponseHead(std::string_view status, std::string_view headers) = 0;
    // HSE_REQ_DONE_WITH_SESSION: after it returns, the exchange may already be gone.
    virtual void finished(DWORD status) = 0;
};

class Exchange {
  public:
    // preloaded: the first body bytes (at most all of them); totalBytes: the whole body's length.
    Exchange(RequestFacts facts, std::vector<char> preloaded, DWORD totalBytes, ExchangeSink& sink);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    EXTENSION_CONTROL_BLOCK* ecb() { return &ecb_; }

  private:
    static BOOL WINAPI getServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
    static BOOL WINAPI writeClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
    static BOOL WINAPI readClient(HCONN conn, LPVOID buffer, LPDWORD size);
    static BOOL WINAPI serverSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                             LPDWORD dataType);

    RequestFacts facts_;
    ServerVariables variables_;
    std::vector<char> preloaded_;
    std::string contentType_;
    ExchangeSink& sink_;
    EXTENSION_CONTROL_BLOCK ecb_;
};

}  // namespace quoril::server
