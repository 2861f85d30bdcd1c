#include "gateway/error_response.h"

#include "context/http_context.h"
#include "context/http_request.h"
#include "context/http_response.h"
#include "diagnostics/logger.h"

#include <exception>

namespace quoril {

namespace {

bool showsTo(HttpContext& context, ErrorDetail setting) {
    if (setting != ErrorDetail::Local) return showsErrorDetail(setting, {});
    std::string remoteAddress;
    std::string relayedFor;
    try {
        context.request->getServerVariable("REMOTE_ADDR", remoteAddress);
        if (!showsErrorDetail(setting, remoteAddress)) return false;
        // A proxy on this machine relays for clients that are not: one it names is no more
        // local than the proxy is sure of, so a proxy left out of --trusted-proxy reveals
        // nothing to the clients behind it.
        for (const char* relayed : {"HTTP_X_FORWARDED_FOR", "HTTP_FORWARDED"}) {
            context.request->getServerVariable(relayed, relayedFor);
            if (!relayedFor.empty()) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

void answerWithError(HttpContext& context, ErrorDetail setting, const std::string& statusLine,
                     const std::string& message) {
    std::string body;
    if (showsTo(context, setting)) {
        logError(message);
        body = message;
    } else {
        const std::string reference = newErrorReference();
        logError(referencedErrorText(message, reference));
        body = withheldErrorBody(statusLine, reference);
    }
    HttpResponse& response = *context.response;
    response.setStatus(statusLine);
    response.headers->removeIgnoringCase("content-length");
    response.setContentLength(body.size());
    response.writeBody(body);
}

}  // namespace quoril
