// One request: its control block, its reading half and its writing half.
#pragma once

#include "context/thread_context_map.h"
#include "platform/isapi.h"

#include <memory>

namespace quoril {

class HttpRequest;
class HttpResponse;

class HttpContext {
  public:
    // Makes the request and response halves and registers the context as the calling
    // thread's current one under "HttpContext", replacing whatever the key held.
    explicit HttpContext(EXTENSION_CONTROL_BLOCK* ecb);
    // Removes the registration (whichever context it names), then destroys the request,
    // then the response. Never touches the control block.
    ~HttpContext();

    HttpContext(const HttpContext&) = delete;
    HttpContext& operator=(const HttpContext&) = delete;

    std::unique_ptr<HttpRequest> request;
    std::unique_ptr<HttpResponse> response;
    ThreadContextMap* registry = nullptr;
    EXTENSION_CONTROL_BLOCK* ecb = nullptr;
};

}  // namespace quoril
