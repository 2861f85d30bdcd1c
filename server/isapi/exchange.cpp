/*
 * Carries one request through its states while the extension's threads call back through ConnID.
 * run enters the request in the queue and calls the extension; the first callback, or an immediate
 * answer, moves it from Waiting to Working, and abandon can take it only while it is still
 * Waiting. stateMutex_ settles that race. Callbacks reach the body and the response only after
 * takeUp succeeds, and HSE_REQ_DONE_WITH_SESSION ends the exchange by telling its owner or, for an
 * abandoned one, by freeing it from the queue.
 */
#include "isapi/exchange.h"

#include <cstdio>
#include <cstring>

#include "http/access_log.h"
#include "isapi/extension.h"

namespace quoril::server {
namespace {

// A count of 0 means the text is null-terminated. Otherwise count is an upper bound and an earlier
// null still ends it: "abc\0x" with count 5 gives "abc".
std::string_view textOf(LPCSTR text, DWORD count) {
    if (text == nullptr) return {};
    return count > 0 ? std::string_view(text, ::strnlen(text, count)) : std::string_view(text);
}

}  // namespace

Exchange::Exchange(RequestFacts&& facts, BodyStore body, std::uint64_t totalBytes,
                   ResponseSink& response, ExchangeSink& owner)
    : variables_(std::move(facts)),
      body_(std::move(body)),
      preloaded_(body_.takeMemory()),
      response_(response),
      owner_(owner) {
    // Read back from variables_ because the parameter has been moved from. The block points into
    // these strings, so they must stay unchanged as long as the exchange lives.
    const RequestFacts& f = variables_.facts();
    // The block's strings are LPSTR by its layout; nothing writes through them.
    auto text = [](const std::string& s) { return const_cast<LPSTR>(s.c_str()); };
    std::memset(&ecb_, 0, sizeof ecb_);
    ecb_.cbSize = sizeof ecb_;
    ecb_.dwVersion = HSE_VERSION;
    // The callbacks cast this back to the exchange, so the object must keep its address for as
    // long as the extension may call.
    ecb_.ConnID = this;
    ecb_.dwHttpStatusCode = 200;
    ecb_.lpszMethod = text(f.method);
    ecb_.lpszQueryString = text(f.query);
    ecb_.lpszPathInfo = text(f.urlPath);
    ecb_.lpszPathTranslated = text(f.scriptPath);
    ecb_.cbTotalBytes = static_cast<DWORD>(totalBytes);
    ecb_.cbAvailable = static_cast<DWORD>(preloaded_.size());
    // lpbData is never null: without preloaded bytes it points at a byte of the exchange's own.
    ecb_.lpbData = preloaded_.data() != nullptr ? reinterpret_cast<LPBYTE>(preloaded_.data())
                                                : noPreloadedBytes_;
    ecb_.lpszContentType = text(*variables_.find("CONTENT_TYPE"));
    ecb_.GetServerVariable = &Exchange::getServerVariable;
    ecb_.WriteClient = &Exchange::writeClient;
    ecb_.ReadClient = &Exchange::readClient;
    ecb_.ServerSupportFunction = &Exchange::serverSupportFunction;
}

ResponseEnd Exchange::endOf(DWORD status) {
    switch (status) {
        case HSE_STATUS_SUCCESS_AND_KEEP_CONN:
        case HSE_STATUS_PENDING:
            return ResponseEnd::Keep;
        case HSE_STATUS_SUCCESS:
            // It asks for the connection to be closed after the response.
            return ResponseEnd::Close;
        // HSE_STATUS_ERROR lands here, and so does any value not listed above.
        default:
            return ResponseEnd::Failed;
    }
}

std::optional<ResponseEnd> Exchange::run(const Extension& extension, WaitingRequests& queue) {
    // Must come before handle: a worker thread may make its first callback before
    // HttpExtensionProc has returned.
    enterQueue(queue);
    const DWORD result = extension.handle(&ecb_);
    // After HSE_STATUS_PENDING no member may be touched, since another thread may already have
    // reported the request done and the exchange may be gone.
    if (result == HSE_STATUS_PENDING) return std::nullopt;
    // An extension that finishes at once answers with the request's final status.
    takeUp();
    endWork();
    return endOf(result);
}

void Exchange::enterQueue(WaitingRequests& queue) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A second call changes nothing, so a request entered ahead of run is not counted twice.
    if (state_.load() != State::Dispatched) return;
    queue_ = &queue;
    queue.entered();
    state_.store(State::Waiting);
}

void Exchange::endWork() {
    // The atomic swap lets one caller through, so the count drops once. It also keeps queue_,
    // still null before enterQueue, from being used for a request that was never taken up.
    if (working_.exchange(false)) queue_->endedWork();
}

bool Exchange::takeUpWaiting() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Checked again under the lock, as another callback or abandon may have got here first. A
    // callback that finds the state already Working succeeds as well.
    if (state_.load() == State::Waiting) {
        queue_->left();
        queue_->startedWork();
        working_.store(true);
        state_.store(State::Working, std::memory_order_release);
    }
    return state_.load() != State::Abandoned;
}

bool Exchange::abandon(std::unique_ptr<Exchange>& exchange) {
    // Taken before the move, which empties the caller's pointer. Only ownership changes hands; the
    // object stays where it is, so the extension's ConnID remains valid.
    Exchange& e = *exchange;
    // Held until the queue has it, so that a DONE_WITH_SESSION that sees the state finds it there.
    std::lock_guard<std::mutex> lock(e.stateMutex_);
    if (e.state_.load() != State::Waiting) return false;
    e.queue_->left();
    e.state_.store(State::Abandoned);
    e.queue_->keep(std::move(exchange));
    return true;
}

BOOL WINAPI Exchange::getServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
    if (conn == nullptr || name == nullptr) return FALSE;
    auto* self = static_cast<Exchange*>(conn);
    if (!self->takeUp()) return FALSE;
    return copyVariable(self->variables_.find(name), buffer, size);
}

BOOL WINAPI Exchange::writeClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD) {
    if (conn == nullptr || bytes == nullptr || (buffer == nullptr && *bytes > 0)) return FALSE;
    auto* self = static_cast<Exchange*>(conn);
    if (!self->takeUp()) return FALSE;
    return self->response_.write(buffer, *bytes) ? TRUE : FALSE;
}

BOOL WINAPI Exchange::readClient(HCONN conn, LPVOID buffer, LPDWORD size) {
    if (conn == nullptr || size == nullptr || (buffer == nullptr && *size > 0)) return FALSE;
    auto* self = static_cast<Exchange*>(conn);
    if (!self->takeUp()) return FALSE;
    // The body is here whole: nothing waits on the client.
    const long n = self->body_.readNext(buffer, *size);
    *size = n > 0 ? static_cast<DWORD>(n) : 0;
    // Reading 0 bytes is success with *size 0; a negative result fails, also with *size 0.
    return n >= 0 ? TRUE : FALSE;
}

BOOL WINAPI Exchange::serverSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD,
                                            LPDWORD) {
    if (conn == nullptr) return FALSE;
    auto* self = static_cast<Exchange*>(conn);
    if (!self->takeUp()) {
        // An abandoned request still has to accept this one report, or it would stay in the
        // queue's keeping. queue_ is set by then, because abandon succeeds only from Waiting.
        // release destroys self, so nothing may use it afterwards.
        if (request != HSE_REQ_DONE_WITH_SESSION) return FALSE;
        // The client had its answer long ago; this frees the exchange.
        self->queue_->release(self);
        return TRUE;
    }
    switch (request) {
        case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
            if (buffer == nullptr) return FALSE;
            const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
            std::string_view status = textOf(info->pszStatus, info->cchStatus);
            if (info->pszStatus == nullptr) status = "200 OK";
            std::string_view headers = textOf(info->pszHeader, info->cchHeader);
            std::string refusal;
            if (self->response_.sendHead(status, headers, refusal)) return TRUE;
            // An empty refusal means the head failed for a reason sendHead did not put into words;
            // the extension gets FALSE without a log line. The request line holds text from the
            // client, hence the escaping.
            if (!refusal.empty()) {
                const RequestFacts& f = self->variables_.facts();
                const std::string line = f.method + " " + f.target + " " + f.version;
                std::fprintf(stderr, "quoril-server: refused the response head for \"%s\": %s\n",
                             escapeLogText(line).c_str(), refusal.c_str());
            }
            return FALSE;
        }
        case HSE_REQ_DONE_WITH_SESSION: {
            DWORD status = buffer ? *static_cast<const DWORD*>(buffer)
                                  : static_cast<DWORD>(HSE_STATUS_SUCCESS_AND_KEEP_CONN);
            // owner is fetched and endWork called first because both need self, which finished may
            // destroy.
            ExchangeSink& owner = self->owner_;
            self->endWork();
            // From here on the exchange may be destroyed at any moment.
            owner.finished(endOf(status));
            return TRUE;
        }
        default:
            return FALSE;
    }
}

WaitingRequests::WaitingRequests() = default;
WaitingRequests::~WaitingRequests() = default;

void WaitingRequests::keep(std::unique_ptr<Exchange> exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read before the move: the order in which call arguments are evaluated is not fixed, so get()
    // inside emplace could see an emptied pointer.
    const Exchange* key = exchange.get();
    abandoned_.emplace(key, std::move(exchange));
}

void WaitingRequests::release(const Exchange* exchange) {
    // Declared outside the locked block so that the exchange is destroyed after mutex_ is
    // released. An unknown pointer is ignored.
    std::unique_ptr<Exchange> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = abandoned_.find(exchange);
        if (it == abandoned_.end()) return;
        gone = std::move(it->second);
        abandoned_.erase(it);
    }
}

std::size_t WaitingRequests::abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_.size();
}

}  // namespace quoril::server
