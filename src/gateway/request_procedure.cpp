#include "gateway/request_procedure.h"

#include "context/http_context.h"
#include "context/http_request.h"
#include "context/http_response.h"
#include "diagnostics/http_exception.h"
#include "diagnostics/logger.h"
#include "gateway/application_runner.h"
#include "gateway/error_response.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

namespace quoril {

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The script's own URL path, the name its code is compiled with and its messages use: one per
// script, not one per URL that reached it (PATH_INFO is the whole path, /app.py/users/7), so
// that linecache keeps one copy of its lines and no client's path shows in the tracebacks of
// another's requests. SCRIPT_NAME when it names a script (/app.py); PATH_INFO when it names
// the file and there is no SCRIPT_NAME; else the folder's script below SCRIPT_NAME
// (/shop/index.py, /index.py for the root's).
std::string scriptUrlOf(HttpRequest& request, const std::string& pathTranslated) {
    std::string scriptName;
    std::string pathInfo;
    request.getServerVariable("SCRIPT_NAME", scriptName);
    request.getServerVariable("PATH_INFO", pathInfo);
    const std::size_t slash = pathTranslated.rfind('/');
    if (endsWith(scriptName, ".py") || slash == std::string::npos) {
        return scriptName.empty() ? pathInfo : scriptName;
    }
    const std::string file = pathTranslated.substr(slash);
    if (scriptName.empty() && endsWith(pathInfo, file)) {
        return pathInfo;
    }
    const bool below = pathInfo.compare(0, scriptName.size(), scriptName) == 0 &&
                       (pathInfo.size() == scriptName.size() || pathInfo[scriptName.size()] == '/');
    return below ? scriptName + file : pathInfo;
}

// As scriptUrlOf, with each run of slashes as one: //app.py is the same script as /app.py.
std::string scriptUrl(HttpRequest& request, const std::string& pathTranslated) {
    std::string url = scriptUrlOf(request, pathTranslated);
    url.erase(
        std::unique(url.begin(), url.end(), [](char a, char b) { return a == '/' && b == '/'; }),
        url.end());
    return url;
}

// Runs the application and turns its HttpException into the error response. Returns the
// status the request finishes with.
DWORD serve(HttpContext& context) {
    HttpResponse& response = *context.response;
    std::string pathTranslated;
    context.request->getServerVariable("PATH_TRANSLATED", pathTranslated);

    DWORD finishStatus = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    try {
        runApplication(pathTranslated, scriptUrl(*context.request, pathTranslated), response);
    } catch (const HttpException& error) {
        // Once the head is out, the error can only follow what the client already has.
        if (response.headersSent) {
            finishStatus = HSE_STATUS_ERROR;
        }
        answerWithError(context, errorDetailSetting(),
                        std::to_string(error.statusCode) + " " + error.statusText(),
                        error.what());  // up to its first NUL
    }
    if (response.bodyTruncated) {
        finishStatus = HSE_STATUS_ERROR;
    }
    response.sendHeaders();
    return finishStatus;
}

// A failure nothing on the road anticipates (memory exhausted, the interpreter stopped): it
// is logged and, while the head is still pending, answered with a 500.
void reportUnexpected(HttpContext* context, const std::exception& failure) {
    try {
        const std::string message = std::string("The request failed: ") + failure.what();
        if (context != nullptr && context->request && context->response &&
            !context->response->headersSent) {
            answerWithError(*context, errorDetailSetting(), std::string("500 ") + kServerErrorText,
                            message);
        } else {
            logError(message);
        }
    } catch (const std::exception&) {
        // Still out of memory: the request is reported done all the same.
    }
}

// Tells the server that the request is finished, exactly once: with the status given, or,
// when the thread is unwound past it without one (the interpreter's finalisation ends a
// worker that was still inside it), with HSE_STATUS_ERROR.
class DoneReport {
  public:
    explicit DoneReport(EXTENSION_CONTROL_BLOCK* ecb) : ecb_(ecb) {}
    ~DoneReport() {
        if (!sent_) send(HSE_STATUS_ERROR);
    }
    DoneReport(const DoneReport&) = delete;
    DoneReport& operator=(const DoneReport&) = delete;

    void send(DWORD finishStatus) {
        sent_ = true;
        ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_DONE_WITH_SESSION, &finishStatus, nullptr,
                                    nullptr);
    }

  private:
    EXTENSION_CONTROL_BLOCK* ecb_;
    bool sent_ = false;
};

}  // namespace

DWORD processRequest(EXTENSION_CONTROL_BLOCK* ecb) {
    DoneReport done(ecb);
    DWORD finishStatus = HSE_STATUS_ERROR;
    std::shared_ptr<HttpContext> context;
    try {
        context = std::make_shared<HttpContext>(ecb);
        finishStatus = serve(*context);
    } catch (const std::exception& failure) {
        finishStatus = HSE_STATUS_ERROR;
        reportUnexpected(context.get(), failure);
    }
    done.send(finishStatus);
    // Nothing below touches the control block: the server may have released it.
    context.reset();
    return 0;
}

}  // namespace quoril
