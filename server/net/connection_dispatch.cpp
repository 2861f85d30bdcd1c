// A connection's request in the extension: the queue it waits in, the hand-over, its end.
#include "net/connection.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quoril::server {

namespace net = boost::asio;
using boost::beast::error_code;

namespace {

// The early read is kept to requests whose body is small: a handed-over exchange (and with it
// the body) lives until the client's next bytes, a stop or the idle time-out.
constexpr std::uint64_t kEarlyReadBody = 64 * 1024;
// A request beyond --max-queue waits for room, looking again at each poll, while workers go on
// taking requests up; once none has for this long, no worker is free and it is refused.
constexpr auto kRoomWait = std::chrono::milliseconds(200);
constexpr auto kRoomPoll = std::chrono::milliseconds(5);

}  // namespace

std::string Connection::retryAfter() const {
    const auto seconds = std::max<long long>(1, (env_.options.queueTimeout.count() + 999) / 1000);
    return "Retry-After: " + std::to_string(seconds) + "\r\n";
}

void Connection::whenQueueHasRoom(void (Connection::*next)()) {
    if (env_.waiting.count() < env_.options.maxQueue) {
        (this->*next)();
        return;
    }
    const auto now = Clock::now();
    waitForRoom(next, {now, now + env_.options.queueTimeout, env_.waiting.working()});
}

void Connection::waitForRoom(void (Connection::*next)(), RoomWait wait) {
    if (env_.waiting.count() < env_.options.maxQueue) {
        (this->*next)();
        return;
    }
    const auto now = Clock::now();
    // While more workers take requests up, idle ones are still waking: the queue will move.
    if (const std::size_t working = env_.waiting.working(); working > wait.working) {
        wait.working = working;
        wait.progress = now;
    }
    if (now - wait.progress >= kRoomWait || now >= wait.until) {
        // No worker free: as IIS does for an application whose queue is full.
        env_.counters.refusedByQueue();
        reply(503, "too many requests wait for a worker", retryAfter());
        return;
    }
    if (!roomTimer_) roomTimer_.emplace(executor_);
    roomTimer_->expires_after(kRoomPoll);
    roomTimer_->async_wait([self = shared_from_this(), next, wait](error_code) {
        if (self->phase_ != Phase::Closed) self->waitForRoom(next, wait);
    });
}

void Connection::dispatch() {
    waitingSince_.store(0);
    whenQueueHasRoom(&Connection::handToExtension);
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
    // One reading of the clock for the request time-out, the early read and the queue.
    const auto now = Clock::now();
    dispatchedAt_.store(now.time_since_epoch().count(), std::memory_order_release);
    // Before the extension has the request: its end may come at once.
    if (!stream_.secure() && buffer_.size() == 0 && !readInFlight_ && total <= kEarlyReadBody) {
        readEarly(now);
        early_.arm();
    }
    if (const std::optional<ResponseEnd> end = exchange_->run(env_.extension, env_.waiting)) {
        finished(*end);
        return;
    }
    queueDeadline_ = now + env_.options.queueTimeout;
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
    const auto at = Clock::now();
    std::int64_t now = std::max<std::int64_t>(steadyNanos(at), 1);
    // Idle from now on, for the connection limit.
    waitingSince_.store(now);
    // A stop that begins meanwhile settles it (stop), or turned it Off first, and then it is
    // posted.
    if (early_.hand(at)) return true;
    waitingSince_.compare_exchange_strong(now, 0);
    return false;
}

void Connection::settle() {
    if (early_.take()) onDone();
}

void Connection::readEarly(Clock::time_point now) {
    readInFlight_ = true;
    early_.early = true;
    // Looked at again then (checkEarlyIdle): no response ends idle sooner.
    readDeadline_ = now + env_.options.idleTimeout;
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

}  // namespace quoril::server
