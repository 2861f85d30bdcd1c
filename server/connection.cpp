/*
 * Serves the HTTP requests of one client connection in turn: a head is parsed, checked and mapped
 * to a script, the request goes to the extension, and its answer is framed, queued and written.
 * Handlers on executor_ move phase_ forward and own the parser and the read buffer. The
 * extension's calls (readClient, sendResponseHead, writeClient, finished) may come from other
 * threads; they share the body and response state under mutex_, wait on changed_ and post socket
 * work to the executor. Each handler holds a shared_ptr to the connection, and maybeFinish decides
 * whether it is reused, drained or closed.
 */
#include "connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quoril::server {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// Set for threads that run the network handlers. readClient and writeClient look at it before
// waiting on changed_, since such a thread would be waiting for work it has to do itself.
thread_local bool tNetworkThread = false;

constexpr std::size_t kReadSize = 64 * 1024;
// After the last response on a connection the server reads (and drops) what the client still
// sends for a moment, so that the response is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// Bounds what linger drops, so that a client sending fast cannot occupy the server until kLinger
// is over.
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
// Callbacks wait on the network for at most its own time-out and this margin.
constexpr auto kWaitMargin = std::chrono::seconds(5);

std::string nowDate() { return httpDate(std::time(nullptr)); }

// An IPv4 client of an IPv6 socket shows up as a v4-mapped address; it is written in plain IPv4
// form, so that one client has one spelling.
std::string endpointAddress(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

}  // namespace

void markNetworkThread() { tNetworkThread = true; }

// The initialisers build on each other: executor_ is read from the socket already moved in, and
// timer_ runs on it, so the members must stay declared in this order. The error_code overloads
// matter because the client may be gone already; its address and port then keep their initial
// values.
Connection::Connection(tcp::socket socket, ConnectionEnv env)
    : env_(env), socket_(std::move(socket)), executor_(socket_.get_executor()), timer_(executor_) {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        remoteAddress_ = endpointAddress(remote.address());
        remotePort_ = remote.port();
    }
    auto local = socket_.local_endpoint(ec);
    if (!ec) {
        localAddress_ = endpointAddress(local.address());
        localPort_ = local.port();
    }
    socket_.set_option(tcp::no_delay(true), ec);
}

// Removed by raw pointer, as shared_from_this no longer works in a destructor.
Connection::~Connection() { env_.state.remove(this); }

// Needs an owning shared_ptr, so it cannot be part of the constructor. The posted handler then
// keeps the connection alive.
void Connection::start() {
    env_.state.add(shared_from_this());
    net::post(executor_, [self = shared_from_this()] { self->beginRequest(); });
}

// Closes a connection that is between requests, reading a head or draining a leftover body. One
// with a request under way goes on to its answer, and the stopping() checks then keep it from
// being reused.
void Connection::stop() {
    net::post(executor_, [self = shared_from_this()] {
        if (self->phase_ == Phase::Head || self->phase_ == Phase::Draining) self->closeNow();
    });
}

// ---- reading a request ------------------------------------------------------------------------

void Connection::beginRequest() {
    // Resets what belongs to one request. buffer_ is left alone: it may already hold the start of
    // the next request, sent without waiting for the last answer.
    phase_ = Phase::Head;
    parser_.emplace(kMaxChunkLine);
    parser_->header_limit(static_cast<std::uint32_t>(env_.options.maxHeaderBytes));
    parser_->body_limit(env_.options.maxBodyBytes);
    rawHead_.clear();
    requestLine_.clear();
    headStarted_ = false;
    verdict_ = RequestVerdict();
    mapping_ = ScriptMapping();
    query_.clear();
    preload_.clear();
    logged_ = false;
    requestTime_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        headSent_ = headRefused_ = done_ = abort_ = keepAlive_ = false;
        status_ = 0;
        bodyBytes_ = 0;
        framer_.reset();
        pending_.clear();
        pendingOffset_ = 0;
        bodyComplete_ = pumpRequested_ = false;
        // These defaults serve an answer given before onHead has read the request, such as a 400
        // for a broken request line: HTTP/1.1, with a body, connection closed.
        headRequest_ = false;
        version_ = 11;
        clientKeepAlive_ = false;
    }
    if (env_.state.stopping()) {
        closeNow();
        return;
    }
    parseHead();
}

// Feeds buffered bytes to the parser until the head is complete, and comes back through readSome
// when they run out. rawHead_ collects the same bytes unchanged for the request line and the raw
// header check.
void Connection::parseHead() {
    const ServerOptions& o = env_.options;
    while (buffer_.size() > 0) {
        if (!headStarted_) {
            // Empty lines before a request line are ignored (some clients end a body with CRLF).
            const auto* bytes = static_cast<const char*>(buffer_.data().data());
            const std::size_t size = buffer_.size();
            std::size_t blank = 0;
            while (blank + 1 < size && bytes[blank] == '\r' && bytes[blank + 1] == '\n') blank += 2;
            // A lone CR at the end may be half of an empty line, so it waits for the next read.
            // With "\r\n\r" buffered, blank is 2 and 2 + 1 == 3: two bytes are consumed and the CR
            // stays.
            const bool halfLine = blank + 1 == size && bytes[blank] == '\r';
            buffer_.consume(blank);
            if (buffer_.size() == 0 || halfLine) break;
            headStarted_ = true;
            // Set once, at the first byte of the request, so that a head arriving in small pieces
            // does not gain time with each read.
            headDeadline_ = Clock::now() + o.headerTimeout;
            requestTime_ = std::time(nullptr);
        }
        error_code ec;
        auto data = buffer_.data();
        std::size_t n = parser_->feed(static_cast<const char*>(data.data()), data.size(), ec);
        rawHead_.append(static_cast<const char*>(data.data()), n);
        buffer_.consume(n);
        // What the parser has not taken stays in buffer_ and is offered again together with the
        // bytes of the next read.
        if (ec == http::error::need_more) break;
        if (ec) {
            failParse(ec);
            return;
        }
        if (parser_->is_header_done()) {
            onHead();
            return;
        }
        // Without progress or an error the loop would spin on the same bytes.
        if (n == 0) break;
    }
    // Nothing has been consumed, so the buffer is taken as an unfinished request line, with 2
    // bytes allowed for its CRLF. With a maxRequestLine of 8000, 8002 bytes pass here and 8003 get
    // 414.
    if (rawHead_.empty() && buffer_.size() > o.maxRequestLine + 2) {
        reply(414, "URI Too Long", "URI Too Long\n", false);
        return;
    }
    // Counts consumed and waiting bytes together; a head that has reached the limit without ending
    // is refused.
    if (rawHead_.size() + buffer_.size() >= o.maxHeaderBytes) {
        reply(431, "Request Header Fields Too Large", "Request Header Fields Too Large\n", false);
        return;
    }
    readSome(headStarted_ ? headDeadline_ : Clock::now() + o.idleTimeout, [this] { parseHead(); });
}

// Also serves errors in a body read ahead. The request line is cut out here because onHead may not
// have run; with no CRLF yet, find gives npos and all of rawHead_ is taken. The connection is not
// kept, as the start of a next request can no longer be found.
void Connection::failParse(error_code ec) {
    requestLine_ = rawHead_.substr(0, rawHead_.find("\r\n"));
    if (ec == http::error::header_limit) {
        reply(431, "Request Header Fields Too Large", "Request Header Fields Too Large\n", false);
    } else if (ec == http::error::body_limit) {
        reply(413, "Content Too Large", "Content Too Large\n", false);
    } else {
        reply(400, "Bad Request", "Bad Request\n", false);
    }
}

// Runs the checks from the raw text to the mapping, and the first that fails answers. The method
// and version are stored before them, so that a refusal too suits a HEAD request or an older
// client.
void Connection::onHead() {
    const ServerOptions& o = env_.options;
    RequestParser& p = *parser_;
    const std::size_t lineEnd = rawHead_.find("\r\n");
    requestLine_ = rawHead_.substr(0, lineEnd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        headRequest_ = p.method == "HEAD";
        version_ = p.version;
        clientKeepAlive_ = p.keep_alive();
    }
    // parseHead measures a line the parser has not consumed; one that arrived complete is measured
    // here.
    if (lineEnd > o.maxRequestLine) {
        reply(414, "URI Too Long", "URI Too Long\n", false);
        return;
    }
    std::string why = checkRawHeaderLines(std::string_view(rawHead_).substr(lineEnd + 2));
    if (!why.empty()) {
        reply(400, "Bad Request", "Bad Request: " + why + "\n", false);
        return;
    }
    verdict_ = checkRequestHead(p.fields, p.version);
    if (verdict_.status != 0) {
        const char* reason = verdict_.status == 417   ? "Expectation Failed"
                             : verdict_.status == 501 ? "Not Implemented"
                                                      : "Bad Request";
        reply(verdict_.status, reason, std::string(reason) + ": " + verdict_.reason + "\n", false);
        return;
    }
    // A refused request with a body closes its connection after the 404 or 301, rather than
    // reading a body nobody wants.
    const bool bodyFollows = verdict_.body != RequestVerdict::Body::None;
    std::string rawPath;
    if (!splitTarget(p.target, rawPath, query_)) {
        reply(400, "Bad Request", "Bad Request: request target\n", false);
        return;
    }
    mapping_ = env_.scripts.map(rawPath, query_);
    switch (mapping_.outcome) {
        case ScriptMapping::Outcome::BadRequest:
            reply(400, "Bad Request", "Bad Request: " + mapping_.reason + "\n", false);
            return;
        case ScriptMapping::Outcome::NotFound:
            reply(404, "Not Found", "Not Found\n", !bodyFollows);
            return;
        case ScriptMapping::Outcome::Redirect:
            reply(301, "Moved Permanently", "Moved Permanently\n", !bodyFollows,
                  "Location: " + mapping_.location + "\r\n");
            return;
        case ScriptMapping::Outcome::Script:
            break;
    }
    // Sent once the request is known to reach a script, so that a client that asked first does not
    // send its body for a 404. It goes through the same queue as the response and so precedes it.
    if (verdict_.expectContinue) {
        std::lock_guard<std::mutex> lock(mutex_);
        enqueueLocked("HTTP/1.1 100 Continue\r\n\r\n");
    }
    phase_ = Phase::Body;
    // Until now the parser stopped at the end of the head, which let the checks run first; from
    // here one feed may go on through the body.
    parser_->eager(true);
    readAhead();
}

// Decodes what is buffered and passes the body on: ReadAhead fills preload_ and spills into
// pending_, Pending appends to pending_, Discard drops it. With room for 10 bytes in preload_ and
// 25 decoded, 10 go there and 15 to pending_. On false the request has been answered or the
// connection closed, and the caller must just return.
bool Connection::feedBody(BodySink sink) {
    error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
        auto data = buffer_.data();
        std::size_t n = parser_->feed(static_cast<const char*>(data.data()), data.size(), ec);
        buffer_.consume(n);
        if (ec == http::error::need_more) {
            ec = {};
            // Waiting for the end of a chunk-size line (or of the trailers) that is already long.
            if (buffer_.size() > kMaxChunkLine) ec = http::error::bad_chunk;
            break;
        }
        if (ec || n == 0) break;
    }
    std::string& body = parser_->body;
    if (!body.empty()) {
        std::size_t taken = 0;
        if (sink == BodySink::ReadAhead && preload_.size() < kReadAhead) {
            taken = std::min(body.size(), kReadAhead - preload_.size());
            preload_.insert(preload_.end(), body.data(), body.data() + taken);
        }
        if (sink != BodySink::Discard && taken < body.size()) {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.append(body, taken, std::string::npos);
        }
        body.clear();
    }
    if (!ec) return true;
    // During the read-ahead no response has begun, so the client can be told what is wrong. Later
    // an error answer could land inside a response, so the connection is closed.
    if (sink == BodySink::ReadAhead) {
        failParse(ec);
    } else {
        closeNow();
    }
    return false;
}

void Connection::readAhead() {
    if (!feedBody(BodySink::ReadAhead)) return;
    // A chunked body is read whole, so that it can be presented with its length.
    if (parser_->is_done() ||
        (verdict_.body == RequestVerdict::Body::Length && preload_.size() >= kReadAhead)) {
        dispatch();
        return;
    }
    // Each read gets a new bodyTimeout: it limits a pause in the body, not the time for all of it.
    readSome(Clock::now() + env_.options.bodyTimeout, [this] { readAhead(); });
}

// Starts the single read that may be outstanding. pumpBody and maybeFinish test readInFlight_ to
// keep out of its way, as the space prepared in buffer_ belongs to the read until commit.
void Connection::readSome(Clock::time_point deadline, std::function<void()> next) {
    readInFlight_ = true;
    readDeadline_ = deadline;
    armTimer();
    // self lives as long as the handler does, which is why next may capture a bare this.
    socket_.async_read_some(
        buffer_.prepare(kReadSize),
        [self = shared_from_this(), next = std::move(next)](error_code ec, std::size_t n) {
            self->readInFlight_ = false;
            self->readDeadline_ = Clock::time_point::max();
            if (ec) {
                self->onReadError(ec);
                return;
            }
            self->buffer_.commit(n);
            next();
        });
}

void Connection::onReadError(error_code) {
    // End of stream, reset, time-out or shutdown: nothing more will come from this client.
    const bool finishing = phase_ == Phase::Finishing;
    // If the script is still running, this also wakes a readClient waiting for the failed read,
    // which then returns FALSE.
    closeNow();
    if (finishing) maybeFinish();
}

// ---- handing the request to the extension -------------------------------------------------------

void Connection::dispatch() {
    RequestParser& p = *parser_;
    const std::size_t lineEnd = rawHead_.find("\r\n");
    RequestFacts f;
    f.method = p.method;
    f.target = p.target;
    f.version = p.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    f.urlPath = mapping_.urlPath;
    f.scriptPath = mapping_.scriptPath;
    f.query = query_;
    f.headers = std::move(p.fields);
    // The header lines without the empty line that ends them.
    f.rawHeaders = rawHead_.substr(lineEnd + 2, rawHead_.size() - lineEnd - 4);
    f.remoteAddress = remoteAddress_;
    f.remotePort = remotePort_;
    f.localAddress = localAddress_;
    f.localPort = localPort_;
    std::uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bodyComplete_ = p.is_done();
        if (verdict_.body == RequestVerdict::Body::Length) total = verdict_.length;
        if (verdict_.body == RequestVerdict::Body::Chunked)
            total = preload_.size() + pending_.size();
    }
    f.contentLength = total;
    exchange_ = std::make_unique<Exchange>(std::move(f), std::move(preload_),
                                           static_cast<DWORD>(total), *this);
    preload_.clear();
    phase_ = Phase::Dispatched;
    // While the script runs there may be no handler holding the connection, yet exchange_ refers
    // to it. This must be set before handle, since the extension may finish on another thread
    // before handle returns; onDone releases it.
    selfWhileDispatched_ = shared_from_this();
    DWORD result = env_.extension.handle(exchange_->ecb());
    // An extension that finishes at once answers with the request's final status.
    if (result != HSE_STATUS_PENDING) finished(result);
}

// On entry size is the room in buffer, on return the bytes copied. TRUE with 0 bytes for a
// non-empty buffer means the end of the body; FALSE means a finished or broken request, a
// time-out, or a wait that this thread may not do.
BOOL Connection::readClient(void* buffer, DWORD& size) {
    const DWORD room = size;
    size = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    // One deadline for the whole call, however often it is woken. The margin lets the read's own
    // time-out act first and close the connection.
    const auto deadline = Clock::now() + env_.options.bodyTimeout + kWaitMargin;
    for (;;) {
        if (broken_ || done_) return FALSE;
        if (room == 0) return TRUE;
        if (pendingOffset_ < pending_.size()) {
            // A short buffer takes a part: with 100 bytes pending and room for 60, this call
            // returns 60 and the next 40.
            std::size_t n = std::min<std::size_t>(room, pending_.size() - pendingOffset_);
            std::memcpy(buffer, pending_.data() + pendingOffset_, n);
            pendingOffset_ += n;
            if (pendingOffset_ == pending_.size()) {
                pending_.clear();
                pendingOffset_ = 0;
            }
            size = static_cast<DWORD>(n);
            return TRUE;
        }
        if (bodyComplete_) return TRUE;  // the end of the body: no bytes
        if (tNetworkThread) return FALSE;
        // Keeps several waiting calls from posting a pump each; delivered clears it again.
        if (!pumpRequested_) {
            pumpRequested_ = true;
            net::post(executor_, [self = shared_from_this()] { self->pumpBody(); });
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            pendingOffset_ >= pending_.size() && !bodyComplete_)
            return FALSE;
    }
}

// Runs on the executor for a readClient that found nothing, trying the bytes already in buffer_
// before the network.
void Connection::pumpBody() {
    // Either the script has ended, or a read is under way whose handler will deliver.
    if (phase_ != Phase::Dispatched || readInFlight_) return;
    // Wakes the callers even if no body bytes came, for instance after part of a chunk-size line;
    // readClient then finds nothing and asks again.
    auto delivered = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        pumpRequested_ = false;
        if (parser_->is_done()) bodyComplete_ = true;
        changed_.notify_all();
    };
    if (buffer_.size() > 0 && !feedBody(BodySink::Pending)) return;
    bool have = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        have = pendingOffset_ < pending_.size();
    }
    if (have || parser_->is_done()) {
        delivered();
        return;
    }
    readSome(Clock::now() + env_.options.bodyTimeout, [this, delivered] {
        if (feedBody(BodySink::Pending)) delivered();
        // The script may have ended during this read. maybeFinish was held back by readInFlight_
        // then, so it has to be called again.
        if (phase_ == Phase::Finishing) maybeFinish();
    });
}

BOOL Connection::sendResponseHead(std::string_view status, std::string_view headers) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_ || headSent_ || done_) return FALSE;
    RequestSide side;
    side.head = headRequest_;
    side.version = version_;
    side.clientKeepAlive = clientKeepAlive_ && !env_.state.stopping();
    ResponseHead head = buildResponseHead(status, headers, side, nowDate(), kServerSoftware);
    // Set before the head is judged, so that after a refusal a second head is turned down as well.
    headSent_ = true;
    if (!head.ok) {
        // Sending it would let the application split the response; the client gets a 500.
        headRefused_ = true;
        keepAlive_ = false;
        status_ = 500;
        std::string body = "The application sent an invalid response head.\n";
        bodyBytes_ = headRequest_ ? 0 : body.size();
        enqueueLocked(plainResponse(500, "Internal Server Error", body, false, headRequest_,
                                    version_, nowDate(), kServerSoftware));
        std::fprintf(stderr, "quoril-server: refused the response head for \"%s\": %s\n",
                     escapeLogText(requestLine_).c_str(), head.error.c_str());
        return FALSE;
    }
    status_ = head.statusCode;
    keepAlive_ = head.keepAlive;
    framer_.emplace(head.mode, head.contentLength);
    enqueueLocked(std::move(head.wire));
    // Bytes found after the head are body, so they pass through the framer as those of writeClient
    // do.
    if (!head.trailing.empty()) enqueueLocked(framer_->frame(head.trailing));
    return TRUE;
}

// Queues the framed bytes, so the caller may reuse its memory on return; TRUE means accepted, not
// sent.
BOOL Connection::writeClient(const void* data, DWORD size) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_ || !headSent_ || done_ || headRefused_ || !framer_) return FALSE;
    if (size == 0) return TRUE;
    // Slows a script down to its client's pace. The queue is measured before the new bytes are
    // added, so it can exceed kMaxUnsent by a write. A network thread does not wait, as it may be
    // the one that has to empty the queue.
    if (unsent_ > kMaxUnsent && !tNetworkThread) {
        const auto deadline = Clock::now() + env_.options.sendTimeout + kWaitMargin;
        if (!changed_.wait_until(lock, deadline,
                                 [this] { return broken_ || done_ || unsent_ <= kMaxUnsent; }))
            return FALSE;
        if (broken_ || done_) return FALSE;
    }
    enqueueLocked(framer_->frame(std::string_view(static_cast<const char*>(data), size)));
    return TRUE;
}

// Settles how the response ends, on whichever thread reports it, and leaves the cleaning up to
// onDone on the executor. The first status counts; later calls return at once.
void Connection::finished(DWORD status) {
    std::shared_ptr<Connection> self;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        done_ = true;
        if (!headSent_) {
            // No head at all: the client still gets a complete answer.
            headSent_ = true;
            status_ = 500;
            keepAlive_ = clientKeepAlive_ && status != HSE_STATUS_ERROR &&
                         status != HSE_STATUS_SUCCESS && !env_.state.stopping();
            std::string body = "The application sent no response.\n";
            bodyBytes_ = headRequest_ ? 0 : body.size();
            enqueueLocked(plainResponse(500, "Internal Server Error", body, keepAlive_,
                                        headRequest_, version_, nowDate(), kServerSoftware));
        } else if (framer_) {
            const bool failed = status != HSE_STATUS_SUCCESS &&
                                status != HSE_STATUS_SUCCESS_AND_KEEP_CONN &&
                                status != HSE_STATUS_PENDING;
            // A close-delimited body has no end mark, so an unclean finish is accepted there. With
            // a declared length of 100 and 60 bytes written, abort_ is set instead, and the client
            // sees the connection break off rather than a body that looks complete.
            BodyFramer::End end = framer_->finish();
            const bool closeDelimited = framer_->mode() == BodyMode::Close;
            if (failed || (!end.clean && !closeDelimited)) {
                // Failure, or a body shorter than declared: no clean end of body.
                abort_ = true;
            } else {
                enqueueLocked(std::move(end.tail));
                // HSE_STATUS_SUCCESS asks for the connection to be closed after the response.
                if (status == HSE_STATUS_SUCCESS || closeDelimited) keepAlive_ = false;
            }
        }
        self = shared_from_this();
    }
    // Copied because self moves into the handler, which may run and release the connection on
    // another thread before post returns.
    auto executor = executor_;
    net::post(executor, [self = std::move(self)] { self->onDone(); });
}

void Connection::onDone() {
    // Holds what may be the last reference until this method returns.
    auto keep = std::move(selfWhileDispatched_);
    exchange_.reset();
    // A connection closed in the meantime stays Closed; maybeFinish then just writes its log line.
    if (phase_ != Phase::Closed) phase_ = Phase::Finishing;
    maybeFinish();
}

// ---- finishing a response ---------------------------------------------------------------------

void Connection::reply(int status, const char* reason, std::string body, bool keepAlive,
                       std::string extraHeaders) {
    {
        // Marks the response as complete, which later callbacks and logOnce go by. No framer
        // exists for these answers, so bodyBytes_ carries the size for the log.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        headSent_ = true;
        status_ = status;
        keepAlive_ = keepAlive && clientKeepAlive_ && !env_.state.stopping();
        bodyBytes_ = headRequest_ ? 0 : body.size();
        enqueueLocked(plainResponse(status, reason, body, keepAlive_, headRequest_, version_,
                                    nowDate(), kServerSoftware, extraHeaders));
    }
    phase_ = Phase::Finishing;
    // Usually returns early, since the answer is still being written; writeSome calls it again
    // when the queue is empty.
    maybeFinish();
}

// Called from several ends of a request, and logged_ keeps it to one line. Until done_ is set the
// status is not final, so a connection that closes under a running script is logged when the
// script ends.
void Connection::logOnce() {
    if (logged_ || !env_.accessLog.enabled()) return;
    int status = 0;
    std::uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!done_) return;
        status = status_;
        bytes = framer_ ? framer_->bodyBytes() : bodyBytes_;
    }
    logged_ = true;
    env_.accessLog.write(
        formatAccessLine(remoteAddress_, requestTime_ ? requestTime_ : std::time(nullptr),
                         requestLine_.empty() ? "-" : requestLine_, status, bytes));
}

// Goes on when the response is done, no read is outstanding and the queue is written; whichever
// ends last calls it.
void Connection::maybeFinish() {
    if (phase_ == Phase::Closed) {
        logOnce();
        return;
    }
    if (phase_ != Phase::Finishing || readInFlight_) return;
    bool broken = false, abort = false, keepAlive = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (writing_) return;
        broken = broken_;
        abort = abort_;
        keepAlive = keepAlive_;
    }
    logOnce();
    if (broken || abort) {
        closeNow();
    } else if (!keepAlive || env_.state.stopping()) {
        gracefulClose();
    } else if (!parser_->is_done()) {
        // The rest of an unread body has to be taken off the connection first, or it would be
        // parsed as the next request.
        phase_ = Phase::Draining;
        drainBody();
    } else {
        beginRequest();
    }
}

void Connection::drainBody() {
    if (!feedBody(BodySink::Discard)) return;
    if (parser_->is_done()) {
        beginRequest();
        return;
    }
    readSome(Clock::now() + env_.options.bodyTimeout, [this] { drainBody(); });
}

void Connection::gracefulClose() {
    phase_ = Phase::Closing;
    error_code ec;
    // Ends the sending side alone: the client sees the end of the response while linger goes on
    // reading.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    lingerBytes_ = 0;
    // The shorter of the two: an idleTimeout of 500 ms makes it 500 ms.
    lingerDeadline_ = Clock::now() + std::min<Clock::duration>(kLinger, env_.options.idleTimeout);
    linger();
}

// Repeats until the client closes, the fixed deadline passes or too many bytes have come. The
// first round counts what was buffered already.
void Connection::linger() {
    lingerBytes_ += buffer_.size();
    buffer_.consume(buffer_.size());
    if (lingerBytes_ > kMaxLingerBytes) {
        closeNow();
        return;
    }
    readSome(lingerDeadline_, [this] { linger(); });
}

// May be called repeatedly; the socket is closed once. Outstanding reads and writes then complete
// with an error, and their handlers let go of the connection.
void Connection::closeNow() {
    if (phase_ != Phase::Closed) {
        phase_ = Phase::Closed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Tells the callback threads of the close, as phase_ is for the executor's handlers.
            broken_ = true;
            // Bytes of a write in flight stay until it completes.
            if (!writing_) {
                queue_.clear();
                frontOffset_ = 0;
                unsent_ = 0;
            }
            changed_.notify_all();
        }
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        timer_.cancel();
        readDeadline_ = writeDeadline_ = Clock::time_point::max();
    }
    // Outside the if, because done_ may have been set since the first call.
    logOnce();
}

// ---- writing ------------------------------------------------------------------------------------

void Connection::enqueueLocked(std::string bytes) {
    // The caller holds mutex_. writing_ stays true until writeSome finds the queue empty, so there
    // is one writer at a time and the bytes keep their order. After a close they are dropped.
    if (broken_ || bytes.empty()) return;
    unsent_ += bytes.size();
    queue_.push_back(std::move(bytes));
    if (!writing_) {
        writing_ = true;
        net::post(executor_, [self = shared_from_this()] { self->writeSome(); });
    }
}

void Connection::writeSome() {
    std::vector<net::const_buffer> buffers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_ || queue_.empty()) {
            writing_ = false;
            queue_.clear();
            frontOffset_ = 0;
            unsent_ = 0;
            changed_.notify_all();
        } else {
            // The buffers point into the queued strings, which must stay in place until onWritten.
            // Meanwhile enqueueLocked just appends, and closeNow leaves the queue alone while
            // writing_ is set.
            for (auto it = queue_.begin(); it != queue_.end() && buffers.size() < 64; ++it) {
                std::size_t offset = buffers.empty() ? frontOffset_ : 0;
                buffers.emplace_back(it->data() + offset, it->size() - offset);
            }
        }
    }
    if (buffers.empty()) {
        maybeFinish();
        return;
    }
    writeDeadline_ = Clock::now() + env_.options.sendTimeout;
    armTimer();
    socket_.async_write_some(buffers, [self = shared_from_this()](error_code ec, std::size_t n) {
        self->onWritten(ec, n);
    });
}

void Connection::onWritten(error_code ec, std::size_t bytes) {
    writeDeadline_ = Clock::time_point::max();
    if (ec) {
        closeNow();
        writeSome();  // clears the queue and lets waiting callbacks go
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsent_ -= bytes;
        // A write may end inside a string. With 6 bytes left in the front one, 20 in the next and
        // 16 written, the front is popped and frontOffset_ becomes 10.
        while (bytes > 0) {
            std::size_t available = queue_.front().size() - frontOffset_;
            if (bytes >= available) {
                bytes -= available;
                queue_.pop_front();
                frontOffset_ = 0;
            } else {
                frontOffset_ += bytes;
                bytes = 0;
            }
        }
        changed_.notify_all();
    }
    writeSome();
}

// ---- time-outs --------------------------------------------------------------------------------

void Connection::armTimer() {
    const auto next = std::min(readDeadline_, writeDeadline_);
    // One timer serves both deadlines, and a wait that ends earlier is left as it is. If a
    // deadline moves from 10 s to 15 s, the timer still fires at 10, finds nothing due and is
    // armed for 15.
    if (next == Clock::time_point::max() || timerExpiry_ <= next) return;
    timerExpiry_ = next;
    // Setting a new expiry cannot recall a handler that is already queued; the number lets onTimer
    // recognise it.
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_at(next);
    timer_.async_wait(
        [self = shared_from_this(), generation](error_code) { self->onTimer(generation); });
}

void Connection::onTimer(std::uint64_t generation) {
    if (generation != timerGeneration_) return;  // a later wait replaced this one
    // No wait is pending now; with the old value left in place, armTimer could take it for an
    // earlier one and not start.
    timerExpiry_ = Clock::time_point::max();
    if (phase_ == Phase::Closed) return;
    const auto now = Clock::now();
    if (readDeadline_ <= now || writeDeadline_ <= now) {
        // Slow head, stalled body, idle keep-alive or a client that stopped reading: drop it.
        const bool finishing = phase_ == Phase::Finishing;
        closeNow();
        if (finishing) maybeFinish();
        return;
    }
    armTimer();
}

}  // namespace quoril::server
