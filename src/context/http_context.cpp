// One request's context: its two halves and its registration in the thread's map.
#include "context/http_context.h"

#include "context/http_request.h"
#include "context/http_response.h"

namespace quoril {

HttpContext::HttpContext(EXTENSION_CONTROL_BLOCK* controlBlock)
    : request(std::make_unique<HttpRequest>()), response(std::make_unique<HttpResponse>()) {
    registry = threadContextMap(true);
    ecb = controlBlock;
    // Only a process whose slot was never allocated has no map at all; such a context serves
    // its request unregistered, and currentContext() answers null for it.
    if (registry != nullptr) {
        (*registry)[kContextKey] = this;
    }
    request->context = this;
    response->context = this;
}

HttpContext::~HttpContext() {
    if (registry != nullptr) {
        registry->erase(kContextKey);
    }
    request.reset();
    response.reset();
}

}  // namespace quoril
