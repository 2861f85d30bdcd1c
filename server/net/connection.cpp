#include "net/connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace quoril::server {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// After the last response on a connection the server reads (and drops) what the client still
// sends for a moment, so that the response is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
// Callbacks wait on the network for at most its own time-out and this margin.
constexpr auto kWaitMargin = std::chrono::seconds(5);
// The early read is kept to requests whose body is small: a handed-over exchange (and with it
// the body) lives until the client's next bytes, a stop or the idle time-out.
constexpr std::uint64_t kEarlyReadBody = 64 * 1024;
// A request beyond --max-queue waits this long for room, looking again at each poll: only one
// that waits with no worker free is refused.
constexpr auto kRoomWait = std::chrono::milliseconds(200);
constexpr auto kRoomPoll = std::chrono::milliseconds(5);

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Connection::Connection(Socket socket, ConnectionEnv env, net::ssl::context* tls)
    : env_(env),
      stream_(std::move(socket), tls, env.counters),
      executor_(stream_.socket().get_executor()),
      timer_(executor_),
      pace_(env.options.sendTimeout, env.options.minSendRate),
      files_(stream_, executor_),
      channel_(
          {env.options.responseBuffer, env.options.sendTimeout + kWaitMargin}, env.responseBudget,
          env.state,
          // Runs while the connection lives: the channel is its member.
          [this] { net::post(executor_, [self = shared_from_this()] { self->writeSome(); }); }) {
    // Without TLS, the extension's thread may send on the socket itself. The descriptor stays
    // open until closeNow(), which breaks the channel off first, so the channel never sends on a
    // closed (or reused) descriptor.
    channel_.setDirectSend(stream_.directSend(),
                           [&waiting = env_.waiting] { return waiting.count() > 0; });
    // A connection stopped before its first request still logs through an (empty) request.
    request_.emplace(env_.options);
}

Connection::~Connection() { env_.state.remove(this); }

void Connection::start() {
    // From its first byte, its handshake included, the connection waits on its client.
    waitingSince_.store(std::max<std::int64_t>(steadyNanos(), 1));
    env_.state.add(shared_from_this());
    net::post(executor_, [self = shared_from_this()] {
        if (self->stream_.secure()) {
            self->handshake();
        } else {
            self->beginRequest();
        }
    });
}

// A failed handshake (garbage, plain HTTP, an unknown client certificate, a time-out) ends this
// connection and nothing else; it is not a request, so it is not logged.
void Connection::handshake() {
    readInFlight_ = true;
    readDeadline_ = Clock::now() + env_.options.headerTimeout;
    armTimer();
    stream_.asyncHandshake([self = shared_from_this()](error_code ec) {
        self->readInFlight_ = false;
        self->readDeadline_ = Clock::time_point::max();
        if (ec || self->phase_ == Phase::Closed) {
            self->closeNow();
            return;
        }
        self->tlsVariables_ = self->stream_.sessionVariables();
        self->beginRequest();
    });
}

void Connection::stop() {
    net::post(executor_, [self = shared_from_this()] {
        self->settle();
        if (self->phase_ == Phase::Head || self->phase_ == Phase::Draining) self->closeNow();
    });
}

bool Connection::shed(std::int64_t seen) {
    if (seen == 0 || !waitingSince_.compare_exchange_strong(seen, 0)) return false;
    net::post(executor_, [self = shared_from_this()] {
        self->settle();
        if (self->phase_ == Phase::Head || self->phase_ == Phase::Body) self->closeNow();
    });
    return true;
}

// ---- reading a request ------------------------------------------------------------------------

void Connection::beginRequest() {
    phase_ = Phase::Head;
    request_.emplace(env_.options);
    channel_.beginRequest();
    waitingSince_.store(std::max<std::int64_t>(steadyNanos(), 1));
    if (env_.state.stopping()) {
        closeNow();
        return;
    }
    parseHead();
}

void Connection::parseHead() {
    const ServerOptions& o = env_.options;
    Request& r = *request_;
    const bool started = r.reader.headStarted();
    const RequestReader::Step s = r.reader.readHead(buffer_);
    if (!started && r.reader.headStarted()) {
        r.started = Clock::now();
        r.inFlight = InFlight(env_.counters);
        r.headDeadline = r.started + o.headerTimeout;
        r.time = std::time(nullptr);
    }
    if (s.event == RequestReader::Event::NeedMore) {
        readSome(r.reader.headStarted() ? r.headDeadline : Clock::now() + o.idleTimeout,
                 [this] { parseHead(); });
        return;
    }
    if (!r.reader.headParsed()) {
        failParse(s.status);
        return;
    }
    r.takeRequestLine();
    channel_.setRequest(r.side());
    r.referer = r.field("Referer");
    r.userAgent = r.field("User-Agent");
    ForwardedClient client =
        forwardedClient(env_.options.trustedProxies, stream_.remote().address,
                        r.joinedField("X-Forwarded-For"), r.joinedField("X-Forwarded-Proto"));
    r.client = std::move(client.address);
    r.forwardedHttps = client.https;
    if (s.event == RequestReader::Event::Error) {
        reply(s.status, s.reason);
        return;
    }
    onHead();
}

void Connection::failParse(int status) {
    // Nothing after a framing error can be trusted: the connection closes after the answer.
    request_->sound = false;
    request_->takeRequestLine();
    reply(status);
}

void Connection::failBody(const RequestReader::Step& s) {
    if (s.status != 500) {
        failParse(s.status);
        return;
    }
    std::fprintf(stderr, "quoril-server: request body for \"%s\" not kept: %s\n",
                 escapeLogText(request_->requestLine).c_str(), s.reason.c_str());
    request_->sound = false;  // the rest of the body stays unread: the connection closes
    reply(500, "the request body could not be kept");
}

void Connection::onHead() {
    Request& r = *request_;
    std::string rawPath;
    if (!splitTarget(r.reader.parser().target, rawPath, r.query)) {
        reply(400, "request target");
        return;
    }
    r.mapping = env_.scripts.map(rawPath, r.query);
    if (r.mapping.outcome == ScriptMapping::Outcome::BadRequest) {
        reply(400, r.mapping.reason);
        return;
    }
    r.sound = true;
    if (r.mapping.outcome == ScriptMapping::Outcome::NotFound) {
        reply(404);
        return;
    }
    if (r.mapping.outcome == ScriptMapping::Outcome::Redirect) {
        reply(301, {}, "Location: " + r.mapping.location + "\r\n");
        return;
    }
    if (r.mapping.outcome == ScriptMapping::Outcome::StaticFile) {
        serveStatic();
        return;
    }
    // A full queue is answered before an upload is taken in for nothing.
    whenQueueHasRoom(&Connection::beginBody, Clock::now() + kRoomWait);
}

void Connection::beginBody() {
    Request& r = *request_;
    if (r.reader.verdict().expectContinue)
        channel_.sendInterim("HTTP/1.1 100 " + std::string(reasonPhrase(100)) + "\r\n\r\n");
    phase_ = Phase::Body;
    r.bodyStarted = Clock::now();
    r.reader.beginBody();
    receiveBody();
}

void Connection::receiveBody() {
    Request& r = *request_;
    const RequestReader::Step s = r.reader.feedBody(buffer_, RequestReader::Sink::Store);
    if (s.event == RequestReader::Event::Error) {
        failBody(s);
        return;
    }
    // The whole body first: no worker ever waits on an uploading client.
    if (s.event == RequestReader::Event::BodyDone) {
        dispatch();
        return;
    }
    const ServerOptions& o = env_.options;
    auto deadline = Clock::now() + o.bodyTimeout;
    if (o.minBodyRate > 0) {
        // After its first body time-out, a body has to average the minimum rate (a trickle
        // would hold its connection and its memory for good).
        const std::uint64_t bytes = r.reader.body().size();
        deadline = std::min(deadline, r.bodyStarted + o.bodyTimeout +
                                          std::chrono::milliseconds(bytes * 1000 / o.minBodyRate));
    }
    // Bytes of a body of declared length go from the socket straight to where the extension
    // reads them.
    const net::mutable_buffer room = r.reader.roomInPlace(buffer_);
    if (room.size() > 0) {
        readInto(room, deadline, [this](std::size_t n) {
            const RequestReader::Step in = request_->reader.receivedInPlace(n);
            if (in.event == RequestReader::Event::Error) {
                failParse(in.status);
                return;
            }
            receiveBody();
        });
        return;
    }
    readSome(deadline, [this] { receiveBody(); });
}

void Connection::readSome(Clock::time_point deadline, std::function<void()> next) {
    if (readInFlight_ && early_.early) {
        early_.early = false;
        early_.adopter = std::move(next);
        readDeadline_ = deadline;
        armTimer();
        return;
    }
    if (early_.error) {
        onReadError(std::exchange(early_.error, {}));
        return;
    }
    readInto(buffer_.prepare(kReadSize), deadline, [this, next = std::move(next)](std::size_t n) {
        buffer_.commit(n);
        next();
    });
}

template <typename Next>
void Connection::readInto(net::mutable_buffer into, Clock::time_point deadline, Next&& next) {
    readInFlight_ = true;
    readDeadline_ = deadline;
    armTimer();
    stream_.asyncReadSome(into, [self = shared_from_this(), next = std::forward<Next>(next)](
                                    error_code ec, std::size_t n) mutable {
        self->readInFlight_ = false;
        self->readDeadline_ = Clock::time_point::max();
        if (ec) {
            self->onReadError(ec);
            return;
        }
        next(n);
    });
}

void Connection::onReadError(error_code) {
    // End of stream, reset, time-out or shutdown: nothing more will come from this client.
    const bool finishing = phase_ == Phase::Finishing;
    closeNow();
    if (finishing) maybeFinish();
}

// ---- static files -------------------------------------------------------------------------------

void Connection::serveStatic() {
    waitingSince_.store(0);
    Request& r = *request_;
    FileFacts facts;
    // The mapped path is resolved and inside its folder: relative to the folder's descriptor.
    const std::string& folder = env_.scripts.folderPath(r.mapping.folder);
    std::string_view relative = r.mapping.scriptPath;
    if (folder != "/") relative.remove_prefix(std::min(relative.size(), folder.size()));
    std::optional<FileBody> file =
        FileBody::open(env_.scripts.folderFd(r.mapping.folder), relative, facts);
    if (!file) {
        reply(404);
        return;
    }
    StaticRequest q;
    q.method = r.reader.parser().method;
    q.ifNoneMatch = r.field("If-None-Match");
    q.ifModifiedSince = r.field("If-Modified-Since");
    q.range = r.field("Range");
    q.ifRange = r.field("If-Range");
    q.ifMatch = r.field("If-Match");
    q.ifUnmodifiedSince = r.field("If-Unmodified-Since");
    StaticAnswer a = answerStatic(q, facts, env_.mimeTypes.contentType(r.mapping.scriptPath),
                                  env_.options.staticMaxAge);
    if (channel_.replyHead(a.status, a.headers, r.sound && !r.bodyFollows(), a.length)) {
        file->offset = a.offset;
        file->remaining = a.length;
        files_.assign(std::move(*file));
    }
    phase_ = Phase::Finishing;
    maybeFinish();
}

// Runs once the queued head is written.
void Connection::sendFile() {
    if (phase_ == Phase::Closed) {
        files_.cancel();
        return;
    }
    // The owner is this connection, kept alive with it.
    FileSender::Owner* owner = this;
    files_.send(std::shared_ptr<FileSender::Owner>(shared_from_this(), owner));
}

void Connection::fileWaiting(bool waiting) {
    writeDeadline_ = waiting ? Clock::now() + env_.options.sendTimeout : Clock::time_point::max();
    if (waiting) armTimer();
}

void Connection::fileTurn() { sendFile(); }

void Connection::fileEnded(bool whole) {
    if (!whole) closeNow();
    maybeFinish();
}

// ---- handing the request to the extension -------------------------------------------------------

std::string Connection::retryAfter() const {
    const auto seconds = std::max<long long>(1, (env_.options.queueTimeout.count() + 999) / 1000);
    return "Retry-After: " + std::to_string(seconds) + "\r\n";
}

void Connection::whenQueueHasRoom(void (Connection::*next)(), Clock::time_point until) {
    if (env_.waiting.count() < env_.options.maxQueue) {
        (this->*next)();
        return;
    }
    if (Clock::now() >= until) {
        // As IIS does for an application whose queue is full.
        env_.counters.refusedByQueue();
        reply(503, "too many requests wait for a worker", retryAfter());
        return;
    }
    // Requests that wait only for idle workers to wake leave the queue within moments.
    if (!roomTimer_) roomTimer_.emplace(executor_);
    roomTimer_->expires_after(kRoomPoll);
    roomTimer_->async_wait([self = shared_from_this(), next, until](error_code) {
        if (self->phase_ != Phase::Closed) self->whenQueueHasRoom(next, until);
    });
}

void Connection::dispatch() {
    waitingSince_.store(0);
    whenQueueHasRoom(&Connection::handToExtension, Clock::now() + kRoomWait);
}

void Connection::handToExtension() {
    Request& r = *request_;
    RequestFacts f = r.takeFacts();
    f.remoteAddress = r.client;
    f.remotePort = stream_.remote().port;
    f.tls = stream_.secure();
    f.https = f.tls || r.forwardedHttps;
    f.tlsVariables = tlsVariables_;
    f.localAddress = stream_.local().address;
    f.localPort = stream_.local().port;
    const std::uint64_t total = r.reader.body().size();
    f.contentLength = total;
    exchange_ = std::make_unique<Exchange>(std::move(f), std::move(r.reader.body()), total,
                                           channel_, *this);
    phase_ = Phase::Dispatched;
    selfWhileDispatched_ = shared_from_this();
    dispatchedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    // Before the extension has the request: its end may come at once.
    if (!stream_.secure() && buffer_.size() == 0 && !readInFlight_ && total <= kEarlyReadBody) {
        readEarly();
        early_.arm();
    }
    if (const std::optional<ResponseEnd> end = exchange_->run(env_.extension, env_.waiting)) {
        finished(*end);
        return;
    }
    queueDeadline_ = Clock::now() + env_.options.queueTimeout;
    armTimer();
}

void Connection::giveUpWaiting() {
    queueDeadline_ = Clock::time_point::max();
    if (phase_ != Phase::Dispatched || !exchange_ || !Exchange::abandon(exchange_)) return;
    // No callback can reach this connection for the request any more: it is free again. (If the
    // request time-out answered first, the reply below adds nothing.)
    dispatchedAt_.store(0, std::memory_order_release);
    auto keep = std::move(selfWhileDispatched_);
    env_.counters.refusedByQueue();
    reply(503, "no worker took the request up in time", retryAfter());
}

void Connection::finished(ResponseEnd end) {
    // The log line is written before the client has the whole response, so that a client's
    // next request is never logged before this one.
    bool startWriter = false;
    if (!channel_.finish(
            end, [this] { logOnce(); }, &startWriter))
        return;
    dispatchedAt_.store(0, std::memory_order_release);
    if (startWriter) {
        // One post for both: the write's end then finds the request done.
        auto post = [self = shared_from_this()] {
            net::post(self->executor_, [self] {
                self->writeSome();
                self->onDone();
            });
        };
        // Under load the relay wakes the network thread, not the worker.
        if (env_.waiting.count() >= FinishRelay::kWaitingAtLeast && env_.relay.offer(post)) return;
        post();
        return;
    }
    if (handOver()) return;
    net::post(executor_, [self = shared_from_this()] { self->onDone(); });
}

bool Connection::handOver() {
    if (!early_.armed()) return false;
    // Only a response sent whole, after which the connection waits for the next request.
    const ResponseChannel::Outcome o = channel_.outcome();
    if (o.writing || o.broken || o.abort || !o.keepAlive || env_.state.stopping()) return false;
    std::int64_t now = std::max<std::int64_t>(steadyNanos(), 1);
    // Idle from now on, for the connection limit.
    waitingSince_.store(now);
    // A stop that begins meanwhile settles it (stop), or turned it Off first, and then it is
    // posted.
    if (early_.hand(Clock::now())) return true;
    waitingSince_.compare_exchange_strong(now, 0);
    return false;
}

void Connection::settle() {
    if (early_.take()) onDone();
}

void Connection::readEarly() {
    readInFlight_ = true;
    early_.early = true;
    // Looked at again then (checkEarlyIdle): no response ends idle sooner.
    readDeadline_ = Clock::now() + env_.options.idleTimeout;
    armTimer();
    stream_.asyncReadSome(
        buffer_.prepare(kReadSize),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onEarlyRead(ec, n); });
}

void Connection::onEarlyRead(error_code ec, std::size_t bytes) {
    readInFlight_ = false;
    readDeadline_ = Clock::time_point::max();
    if (!early_.early) {
        // Adopted: as any read's end.
        auto next = std::move(early_.adopter);
        if (ec) {
            onReadError(ec);
            return;
        }
        buffer_.commit(bytes);
        next();
        return;
    }
    early_.early = false;
    if (ec) {
        early_.error = ec;
    } else {
        buffer_.commit(bytes);
    }
    settle();
}

void Connection::checkEarlyIdle(Clock::time_point now) {
    readDeadline_ = now + env_.options.idleTimeout;
    if (!early_.takeHanded()) return;
    onDone();
    if (readInFlight_ && phase_ == Phase::Head && !request_->reader.headStarted())
        readDeadline_ = early_.doneAt() + env_.options.idleTimeout;
}

void Connection::onDone() {
    early_.disarm();
    auto keep = std::move(selfWhileDispatched_);
    exchange_.reset();
    queueDeadline_ = Clock::time_point::max();
    if (phase_ != Phase::Closed) phase_ = Phase::Finishing;
    maybeFinish();
}

bool Connection::timeOutIfDispatchedBefore(Clock::time_point cutoff) {
    const std::int64_t at = dispatchedAt_.load(std::memory_order_acquire);
    if (at == 0 || at > cutoff.time_since_epoch().count()) return false;
    if (!channel_.timeOut(std::string(reasonPhrase(503)) +
                          ": the request ran past the server's request time-out\n"))
        return false;
    dispatchedAt_.store(0, std::memory_order_release);
    env_.state.abandon();
    // selfWhileDispatched_ and exchange_ stay: the extension may still call back.
    net::post(executor_, [self = shared_from_this()] {
        if (self->phase_ != Phase::Closed) self->phase_ = Phase::Finishing;
        self->maybeFinish();
    });
    return true;
}

// ---- finishing a response ---------------------------------------------------------------------

void Connection::reply(int status, std::string_view detail, std::string_view extraHeaders) {
    waitingSince_.store(0);  // answered: no longer waiting on its client
    std::string body(reasonPhrase(status));
    if (!detail.empty()) body.append(": ").append(detail);
    body += '\n';
    const Request& r = *request_;
    // Kept only when nothing of the body is left unread.
    channel_.reply(status, body, r.sound && (!r.bodyFollows() || r.reader.parser().is_done()),
                   extraHeaders);
    phase_ = Phase::Finishing;
    maybeFinish();
}

void Connection::logOnce() {
    Request& r = *request_;
    if (r.logged.load()) return;
    const ResponseChannel::Outcome o = channel_.outcome();
    // Also called on an extension's thread (from finished), while the request stays in place.
    if (!o.done || r.logged.exchange(true)) return;
    const auto duration =
        r.reader.headStarted()
            ? std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - r.started)
            : std::chrono::microseconds(0);
    env_.counters.requestDone(o.status, duration);
    r.inFlight.end();
    if (!env_.accessLog.enabled()) return;
    AccessRecord record;
    record.remote = r.client.empty() ? std::string_view(stream_.remote().address) : r.client;
    record.when = r.time ? r.time : std::time(nullptr);
    record.requestLine = r.requestLine.empty() ? std::string_view("-") : r.requestLine;
    record.status = o.status;
    record.bytes = o.bodyBytes;
    record.referer = r.referer;
    record.userAgent = r.userAgent;
    record.duration = duration;
    env_.accessLog.write(record);
}

// Entered from every event that may be the last one a finished response waits for (its end,
// the end of a read or a write, a time-out); acts once no read and no write is in flight, and
// then decides what the connection does next.
void Connection::maybeFinish() {
    if (phase_ == Phase::Closed) {
        logOnce();
        return;
    }
    // The early read holds nothing up: the next read adopts it.
    if (phase_ != Phase::Finishing || (readInFlight_ && !early_.early)) return;
    const ResponseChannel::Outcome o = channel_.outcome();
    if (o.writing || files_.pending()) return;
    logOnce();
    if (o.broken || o.abort) {
        closeNow();
    } else if (!o.keepAlive || env_.state.stopping()) {
        gracefulClose();
    } else if (!request_->reader.parser().is_done()) {
        phase_ = Phase::Draining;
        drainBody();
    } else {
        beginRequest();
    }
}

void Connection::drainBody() {
    const RequestReader::Step s = request_->reader.feedBody(buffer_, RequestReader::Sink::Discard);
    if (s.event == RequestReader::Event::Error) {
        if (s.status == 500) {
            failBody(s);
        } else {
            closeNow();
        }
        return;
    }
    if (s.event == RequestReader::Event::BodyDone) {
        beginRequest();
        return;
    }
    readSome(Clock::now() + env_.options.bodyTimeout, [this] { drainBody(); });
}

void Connection::gracefulClose() {
    phase_ = Phase::Closing;
    lingerBytes_ = 0;
    lingerDeadline_ = Clock::now() + std::min<Clock::duration>(kLinger, env_.options.idleTimeout);
    if (stream_.shutdownSending()) {
        linger();
        return;
    }
    // Over TLS, close_notify, then the client's, for as long as the plain connection lingers.
    readInFlight_ = true;
    readDeadline_ = lingerDeadline_;
    armTimer();
    stream_.asyncShutdown([self = shared_from_this()](error_code) {
        self->readInFlight_ = false;
        self->readDeadline_ = Clock::time_point::max();
        self->closeNow();
    });
}

void Connection::linger() {
    lingerBytes_ += buffer_.size();
    buffer_.consume(buffer_.size());
    if (lingerBytes_ > kMaxLingerBytes) {
        closeNow();
        return;
    }
    readSome(lingerDeadline_, [this] { linger(); });
}

void Connection::closeNow(bool dropUnsent) {
    if (phase_ != Phase::Closed) {
        phase_ = Phase::Closed;
        waitingSince_.store(0);
        channel_.breakOff();
        if (dropUnsent) {
            stream_.reset();
        } else {
            stream_.close();
        }
        timer_.cancel();
        if (roomTimer_) roomTimer_->cancel();
        readDeadline_ = writeDeadline_ = queueDeadline_ = Clock::time_point::max();
    }
    logOnce();
}

// ---- writing ------------------------------------------------------------------------------------

void Connection::writeSome() {
    std::vector<net::const_buffer> buffers = channel_.nextBuffers();
    // What the socket takes now is written here: through the reactor, the write's end would
    // cost the loop another turn. Only a full socket waits for room, and a fast reader of a
    // long response lets the other connections go first after a while, as with a file.
    std::size_t turn = 0;
    while (!buffers.empty() && phase_ != Phase::Closed) {
        if (turn >= FileSender::kTurn) {
            net::post(executor_, [self = shared_from_this()] { self->writeSome(); });
            return;
        }
        const std::ptrdiff_t n = stream_.sendNow(buffers.data(), buffers.size());
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                onWritten(error_code(errno, boost::system::system_category()), 0);
                return;
            }
            break;
        }
        turn += static_cast<std::size_t>(n);
        pace_.took(static_cast<std::size_t>(n));
        channel_.written(static_cast<std::size_t>(n));
        buffers = channel_.nextBuffers();
    }
    if (buffers.empty()) {
        pace_.caughtUp();
        if (files_.pending() && phase_ != Phase::Closed) {
            sendFile();
            return;
        }
        files_.cancel();
        maybeFinish();
        return;
    }
    // The client is judged over each span while bytes wait for it: one that takes nothing, or
    // less than the minimum rate, is dropped at the span's end.
    writeDeadline_ = pace_.waiting(Clock::now());
    armTimer();
    stream_.asyncWriteSome(buffers, [self = shared_from_this()](error_code ec, std::size_t n) {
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
    pace_.took(bytes);
    channel_.written(bytes);
    writeSome();
}

// ---- time-outs --------------------------------------------------------------------------------

void Connection::armTimer() {
    const auto next = std::min({readDeadline_, writeDeadline_, queueDeadline_});
    if (next == Clock::time_point::max() || timerExpiry_ <= next) return;
    timerExpiry_ = next;
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_at(next);
    timer_.async_wait(
        [self = shared_from_this(), generation](error_code) { self->onTimer(generation); });
}

void Connection::onTimer(std::uint64_t generation) {
    if (generation != timerGeneration_) return;  // a later wait replaced this one
    timerExpiry_ = Clock::time_point::max();
    if (phase_ == Phase::Closed) return;
    const auto now = Clock::now();
    if (queueDeadline_ <= now) giveUpWaiting();
    if (phase_ == Phase::Closed) return;
    if (readInFlight_ && early_.early && readDeadline_ <= now) checkEarlyIdle(now);
    if (phase_ == Phase::Closed) return;
    // A client that kept up over the span is judged again over the next.
    if (writeDeadline_ <= now && writeDeadline_ == pace_.deadline() && pace_.keepsUp(now))
        writeDeadline_ = pace_.deadline();
    if (readDeadline_ <= now || writeDeadline_ <= now) {
        // Slow head, stalled body, idle keep-alive or a client that stopped reading: drop it.
        const bool finishing = phase_ == Phase::Finishing;
        closeNow(writeDeadline_ <= now);
        if (finishing) maybeFinish();
        return;
    }
    armTimer();
}

}  // namespace quoril::server
