#include "net/response_channel.h"

#include <algorithm>
#include <cstdio>

namespace quoril::server {
namespace {

thread_local bool tNetworkThread = false;

// The Date header's text changes once a second: each thread formats it once for that second.
const std::string& nowDate() {
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != formatted) {
        text = httpDate(now);
        formatted = now;
    }
    return text;
}

// A response whose last WriteClient is this small is sent whole at its end, head and body in
// one send; a larger one goes out as it is written.
constexpr std::size_t kSendWholeAtEnd = 16 * 1024;
// A write that waits for the process's budget looks again this often: the room is made by other
// connections' clients, whose writers do not wake this one.
constexpr auto kBudgetLook = std::chrono::milliseconds(20);

}  // namespace

void markNetworkThread() { tNetworkThread = true; }

ResponseChannel::ResponseChannel(Limits limits, BufferBudget& budget, const ServerState& state,
                                 std::function<void()> startWriting)
    : limits_(limits),
      state_(state),
      startWriting_(std::move(startWriting)),
      buffer_({limits_.maxBuffered, limits_.memoryBytes}, budget, limits_.directory) {}

void ResponseChannel::setDirectSend(DirectSend send, std::function<bool()> leaveToWriter) {
    std::lock_guard<std::mutex> lock(mutex_);
    directSend_ = std::move(send);
    leaveToWriter_ = std::move(leaveToWriter);
}

void ResponseChannel::beginRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = Response();
}

void ResponseChannel::setRequest(const RequestSide& side) {
    std::lock_guard<std::mutex> lock(mutex_);
    response_.side = side;
}

void ResponseChannel::reply(int status, std::string_view body, bool keepAlive,
                            std::string_view extraHeaders) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (response_.done) return;  // the response has already ended (a request time-out)
    response_.done = true;
    answerLocked(status, body, keepAlive, extraHeaders);
}

bool ResponseChannel::replyHead(std::string_view status, std::string_view headers, bool keepAlive,
                                std::uint64_t bodyBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Response& r = response_;
    r.done = true;
    RequestSide side = r.side;
    side.clientKeepAlive = keepAlive && side.clientKeepAlive && !closing();
    ResponseHead head = buildResponseHead(status, headers, side, nowDate(), kServerSoftware);
    r.headSent = true;
    r.status = head.statusCode;
    r.keepAlive = head.ok && head.keepAlive;
    const bool body = head.ok && head.mode == BodyMode::Length;
    r.bodyBytes = body ? head.trailing.size() + bodyBytes : 0;
    enqueueLocked(std::move(head.wire));
    if (body) enqueueLocked(std::move(head.trailing));
    return body && bodyBytes > 0;
}

void ResponseChannel::sendInterim(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    enqueueLocked(std::move(bytes));
}

void ResponseChannel::answerLocked(int status, std::string_view body, bool keepAlive,
                                   std::string_view extraHeaders, bool hold) {
    Response& r = response_;
    r.headSent = true;
    r.status = status;
    r.keepAlive = keepAlive && r.side.clientKeepAlive && !closing();
    r.bodyBytes = r.side.head ? 0 : body.size();
    enqueueLocked(plainResponse(status, body, r.keepAlive, r.side.head, r.side.version, nowDate(),
                                kServerSoftware, extraHeaders),
                  hold);
}

bool ResponseChannel::sendHead(std::string_view status, std::string_view headers,
                               std::string& refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    Response& r = response_;
    if (broken_ || r.headSent || r.done) return false;
    RequestSide side = r.side;
    side.clientKeepAlive = side.clientKeepAlive && !closing();
    ResponseHead head = buildResponseHead(status, headers, side, nowDate(), kServerSoftware);
    if (!head.ok) {
        // Sending it would let the application split the response; the client gets a 500.
        r.headRefused = true;
        answerLocked(500, "The application sent an invalid response head.\n", false, {}, true);
        refusal = std::move(head.error);
        return false;
    }
    r.headSent = true;
    r.status = head.statusCode;
    r.keepAlive = head.keepAlive;
    r.framer.emplace(head.mode, head.contentLength);
    enqueueLocked(std::move(head.wire), true);
    if (!head.trailing.empty()) enqueueLocked(r.framer->frame(head.trailing), true);
    return true;
}

bool ResponseChannel::write(const void* data, std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    Response& r = response_;
    if (broken_ || failed_ || !r.headSent || r.done || r.headRefused || !r.framer) return false;
    if (size == 0) return true;
    if (r.side.head) {
        // A HEAD's response is whole once its head is out: the application is told so as a gone
        // client would tell it, and stops (an endless body is never iterated).
        flushLocked();
        return false;
    }
    if (buffer_.full() && !tNetworkThread) {
        // Only past the buffer's bounds does a script wait for its client. What waits to go
        // out with these bytes (a head larger than the bound) goes now: room is made only by
        // sending it.
        flushLocked();
        const auto deadline = Clock::now() + limits_.writeWait;
        while (!broken_ && !response_.done && buffer_.full()) {
            const auto now = Clock::now();
            if (now >= deadline) return false;
            changed_.wait_until(lock, std::min(deadline, now + kBudgetLook));
        }
        if (broken_ || r.done) return false;
    }
    const std::string_view piece(static_cast<const char*>(data), size);
    const BodyMode mode = r.framer->mode();
    if (mayDirectSendLocked() && (mode == BodyMode::Length || mode == BodyMode::Close)) {
        // Straight from the caller's buffer: only what the socket does not take now is copied.
        const std::string_view body = r.framer->take(piece);
        // The last byte of a response waits for its end (see finish); a small last piece waits
        // whole, with the head if that is still queued.
        const bool completes = mode == BodyMode::Length && r.framer->finish().clean;
        if (completes && buffer_.size() + body.size() <= kSendWholeAtEnd) {
            enqueueLocked(body, true);
            return !failed_;
        }
        const std::size_t now = completes && !body.empty() ? body.size() - 1 : body.size();
        const std::size_t sent = sendDirectLocked(body.substr(0, now));
        enqueueLocked(body.substr(sent), true);
        if (failed_) return false;
        if (!completes && !buffer_.empty() && !broken_) {
            // The socket is full: the writer waits for room.
            writing_ = true;
            startWriting_();
        }
        return true;
    }
    std::string wire = r.framer->frame(piece);
    // The bytes that complete a response wait for its end (see finish).
    const bool completes = mode == BodyMode::Length && r.framer->finish().clean;
    enqueueLocked(std::move(wire), completes);
    return !failed_;
}

bool ResponseChannel::finish(ResponseEnd end, const std::function<void()>& beforeSending,
                             bool* startWriter) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Response& r = response_;
        if (r.done) return false;
        r.done = true;
        if (!r.headSent) {
            // No head at all: the client still gets a complete answer.
            answerLocked(500, "The application sent no response.\n", end == ResponseEnd::Keep, {},
                         true);
        } else if (r.framer) {
            // A HEAD's response was whole with its head, whatever ended the body after it.
            const bool failed = end == ResponseEnd::Failed && !r.side.head;
            BodyFramer::End bodyEnd = r.framer->finish();
            const bool closeDelimited = r.framer->mode() == BodyMode::Close;
            if (failed || (!bodyEnd.clean && !closeDelimited)) {
                // Failure, or a body shorter than declared: no clean end of body.
                r.abort = true;
            } else {
                enqueueLocked(std::move(bodyEnd.tail), true);
                if (end == ResponseEnd::Close || closeDelimited) r.keepAlive = false;
            }
        }
    }
    if (beforeSending) beforeSending();
    std::lock_guard<std::mutex> lock(mutex_);
    startWriterLater_ = startWriter;
    flushLocked();  // what was held, also when the body ends without a clean end
    startWriterLater_ = nullptr;
    return true;
}

bool ResponseChannel::timeOut(std::string_view body) {
    std::lock_guard<std::mutex> lock(mutex_);
    Response& r = response_;
    if (r.done) return false;
    r.done = true;
    if (r.headSent) {
        r.abort = true;
        flushLocked();
    } else {
        answerLocked(503, body, false);
    }
    changed_.notify_all();
    return true;
}

void ResponseChannel::enqueueLocked(std::string bytes, bool hold) {
    if (broken_) return;
    if (!buffer_.append(std::move(bytes))) failLocked();
    if (!hold) flushLocked();
}

void ResponseChannel::enqueueLocked(std::string_view bytes, bool hold) {
    if (broken_) return;
    if (!buffer_.append(bytes)) failLocked();
    if (!hold) flushLocked();
}

void ResponseChannel::failLocked() {
    if (!failed_)
        std::fprintf(stderr, "quoril-server: a response could not be buffered: %s\n",
                     buffer_.error().c_str());
    failed_ = true;
    response_.abort = true;
    changed_.notify_all();
}

bool ResponseChannel::mayDirectSendLocked() const {
    // Network threads keep to the writer: they are the ones that drive it.
    return directSend_ && !tNetworkThread && !broken_ && !writing_;
}

std::size_t ResponseChannel::sendDirectLocked(std::string_view extra) {
    boost::asio::const_buffer buffers[64];
    std::string_view pieces[63];
    std::size_t extraSent = 0;
    for (;;) {
        const std::size_t count0 = buffer_.peek(pieces, 63);
        std::size_t count = 0;
        std::size_t queued = 0;
        for (; count < count0; ++count) {
            buffers[count] = boost::asio::buffer(pieces[count]);
            queued += pieces[count].size();
        }
        // extra follows only what is buffered, all of it.
        const bool allQueued = buffer_.allInMemory(count);
        const std::string_view rest = extra.substr(extraSent);
        if (allQueued && !rest.empty()) buffers[count++] = boost::asio::buffer(rest);
        const std::size_t wanted = queued + (allQueued ? rest.size() : 0);
        if (wanted == 0) break;
        const std::ptrdiff_t sent = directSend_(buffers, count);
        if (sent <= 0) break;
        const std::size_t fromQueue = std::min(static_cast<std::size_t>(sent), queued);
        buffer_.consume(fromQueue);
        extraSent += static_cast<std::size_t>(sent) - fromQueue;
        if (static_cast<std::size_t>(sent) < wanted) break;  // the socket is full
    }
    changed_.notify_all();
    return extraSent;
}

void ResponseChannel::flushLocked() {
    if (broken_ || writing_ || buffer_.empty()) return;
    // A send on loopback also delivers to the receiver and wakes it, on this thread: while
    // requests wait for a worker, the network thread pays for that instead.
    if (mayDirectSendLocked() && !(leaveToWriter_ && leaveToWriter_())) {
        sendDirectLocked({});
        if (buffer_.empty()) return;
    }
    // The writer takes the rest, and with it any error of the socket.
    writing_ = true;
    if (startWriterLater_) {
        *startWriterLater_ = true;
        return;
    }
    startWriting_();
}

std::vector<boost::asio::const_buffer> ResponseChannel::nextBuffers() {
    std::vector<boost::asio::const_buffer> buffers;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string_view pieces[64];
    const std::size_t count = broken_ ? 0 : buffer_.peek(pieces, 64);
    if (count == 0) {
        // Empty, broken, or its file unreadable: what is left cannot be sent.
        if (!broken_ && !buffer_.empty()) failLocked();
        writing_ = false;
        buffer_.clear();
        changed_.notify_all();
        return buffers;
    }
    buffers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) buffers.push_back(boost::asio::buffer(pieces[i]));
    return buffers;
}

void ResponseChannel::written(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_.consume(bytes);
    changed_.notify_all();
}

void ResponseChannel::breakOff() {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
    // Bytes of a write in flight stay until it completes.
    if (!writing_) buffer_.clear();
    changed_.notify_all();
}

ResponseChannel::Outcome ResponseChannel::outcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Response& r = response_;
    Outcome o;
    o.done = r.done;
    o.writing = writing_;
    o.broken = broken_;
    o.abort = r.abort;
    o.keepAlive = r.keepAlive;
    o.status = r.status;
    o.bodyBytes = r.framer ? r.framer->bodyBytes() : r.bodyBytes;
    return o;
}

}  // namespace quoril::server
