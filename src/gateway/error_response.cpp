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
    try {
        context.request->getServerVariable("REMOTE_ADDR", remoteAddress);
    } catch (const std::exception&) {
        return false;
    }
    return showsErrorDetail(setting, remoteAddress);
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
