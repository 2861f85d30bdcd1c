// A connection's life: its start (and TLS handshake), each request read and answered, the
// decision after each response, lingering and closing, and its time-outs. Its requests' time in
// the extension is in connection_dispatch.cpp; what it sends, in connection_sending.cpp.
#include "net/connection.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quoril::server {

namespace net = boost::asio;
using boost::beast::error_code;

namespace {

// After the last response on a connection the server reads (and drops) what the client still
// sends for a moment, so that the response is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
// Callbacks wait on the network for at most its own time-out and this margin.
constexpr auto kWaitMargin = std::chrono::seconds(5);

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
    // The next request reads into the room the last one made.
    Request::Room room = request_->takeRoom();
    request_.emplace(env_.options, std::move(room));
    channel_.beginRequest();
    const auto now = Clock::now();
    waitingSince_.store(std::max<std::int64_t>(steadyNanos(now), 1));
    if (env_.state.stopping()) {
        closeNow();
        return;
    }
    parseHead(now);
}

void Connection::parseHead(Clock::time_point now) {
    const ServerOptions& o = env_.options;
    Request& r = *request_;
    const bool started = r.reader.headStarted();
    const RequestReader::Step s = r.reader.readHead(buffer_);
    // The clock is read at most once here, and not at all when the caller has.
    const auto clock = [&now] {
        if (now == Clock::time_point()) now = Clock::now();
        return now;
    };
    if (!started && r.reader.headStarted()) {
        r.started = clock();
        r.inFlight = InFlight(env_.counters);
        r.headDeadline = r.started + o.headerTimeout;
        r.time = std::time(nullptr);
    }
    if (s.event == RequestReader::Event::NeedMore) {
        readSome(r.reader.headStarted() ? r.headDeadline : clock() + o.idleTimeout,
                 [this] { parseHead(); });
        return;
    }
    if (!r.reader.headParsed()) {
        failParse(s.status);
        return;
    }
    r.noteHead(env_.options.trustedProxies, stream_.remote().address);
    channel_.setRequest(r.side());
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
    whenQueueHasRoom(&Connection::beginBody);
}

void Connection::beginBody() {
    Request& r = *request_;
    if (r.reader.verdict().expectContinue)
        channel_.sendInterim("HTTP/1.1 100 " + std::string(reasonPhrase(100)) + "\r\n\r\n");
    phase_ = Phase::Body;
    // Only a body that may stall is timed.
    if (r.bodyFollows()) r.bodyStarted = Clock::now();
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
    const AccessRecord record = r.accessRecord(stream_.remote().address, o.status, o.bodyBytes);
    env_.counters.requestDone(o.status, record.duration);
    r.inFlight.end();
    if (env_.accessLog.enabled()) env_.accessLog.write(record);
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
