// What a connection shares with the extension's threads: the bytes queued for the socket and the
// state of the response being sent.
#pragma once

#include <boost/asio/buffer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/buffer_budget.h"
#include "http/response_buffer.h"
#include "http/response_framing.h"
#include "isapi/response_sink.h"
#include "net/server_state.h"

namespace quoril::server {

// Marks the server's network threads: callbacks made on them (from inside HttpExtensionProc)
// must never wait for the network, which only those threads drive.
void markNetworkThread();

// Every member may be called from any thread, unless marked "writer" (the connection's network
// thread).
class ResponseChannel : public ResponseSink {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // What the client cannot take yet is buffered (memory, then a temporary file); a write
        // waits only while this much is buffered, or the budget is spent.
        std::uint64_t maxBuffered;
        Clock::duration writeWait;  // the longest a write waits for room
        std::size_t memoryBytes = ResponseBuffer::kMemoryBytes;
        std::string directory = {};  // of the temporary file; empty: $TMPDIR, else /tmp
    };

    // budget: what all the process's connections buffer. startWriting: bytes were queued and no
    // write is in flight (called with the lock held, so it only schedules the writer).
    ResponseChannel(Limits limits, BufferBudget& budget, const ServerState& state,
                    std::function<void()> startWriting);

    // Sends bytes at once from the extension's thread when the socket can take them, so that a
    // response that fits the socket's buffer needs no hop to the writer. It returns the count
    // sent, or a negative value when the socket takes nothing now; it never blocks. Called with
    // the channel's lock held, never after breakOff(). Set before the first request.
    using DirectSend =
        std::function<std::ptrdiff_t(const boost::asio::const_buffer* buffers, std::size_t count)>;
    // leaveToWriter: true while other requests wait for a worker; the extension's thread then
    // leaves the end of a response to the writer and goes back to work at once.
    void setDirectSend(DirectSend send, std::function<bool()> leaveToWriter = {});

    // A new request begins: the response state is replaced whole, with the facts of a request
    // whose head is not yet known (no keep-alive).
    void beginRequest();
    // The facts of the request the response depends on, once its head is parsed.
    void setRequest(const RequestSide& side);

    // The server's own complete answer; it ends the response (nothing is sent if it has already
    // ended). keepAlive: the server would keep
    // the connection (the client and a stopping server may still close it).
    void reply(int status, std::string_view body, bool keepAlive,
               std::string_view extraHeaders = {});
    // The server's own head (status "200 OK", header lines with Content-Length) for a body of
    // bodyBytes that the connection sends itself once the queue is written; it ends the response.
    // True when that body is to be sent (not for HEAD or a bodiless status).
    bool replyHead(std::string_view status, std::string_view headers, bool keepAlive,
                   std::uint64_t bodyBytes);
    // Bytes outside any response ("100 Continue").
    void sendInterim(std::string bytes);

    // The extension's side, one call each.
    bool sendHead(std::string_view status, std::string_view headers, std::string& refusal) override;
    bool write(const void* data, std::size_t size) override;
    // The extension reported the request done; false if already done.
    // beforeSending runs once the response has ended and before the bytes that complete it are
    // sent (without the channel's lock), so that what it records comes before the client can
    // send its next request. With startWriter given, a writer that those bytes need is not
    // scheduled but left to the caller, which then sets *startWriter.
    bool finish(ResponseEnd end, const std::function<void()>& beforeSending = {},
                bool* startWriter = nullptr);
    // The request ran past the request time-out: the client gets a 503 (or, after the head, an
    // unclean end) and every later callback fails. False if the response had already ended.
    bool timeOut(std::string_view body);

    // Writer: the next bytes to write, at most 64 pieces; empty when the queue is empty or the
    // connection is broken (or its buffer's file failed: the response then ends uncleanly), and
    // the writer then stops until startWriting is called again.
    std::vector<boost::asio::const_buffer> nextBuffers();
    void written(std::size_t bytes);
    // The connection is gone: every callback fails fast, waiting ones included.
    void breakOff();

    struct Outcome {
        bool done = false;       // the response has ended (nothing more will be queued)
        bool writing = false;    // a write is in flight
        bool broken = false;     // the connection is gone
        bool abort = false;      // the body did not end cleanly: close without a clean end
        bool keepAlive = false;  // the connection may carry another request
        int status = 0;
        std::uint64_t bodyBytes = 0;
    };
    Outcome outcome() const;

  private:
    // One response: replaced whole for each request.
    struct Response {
        RequestSide side{false, 11, false};
        bool headSent = false;
        bool headRefused = false;
        bool done = false;
        bool abort = false;
        bool keepAlive = false;
        int status = 0;
        std::uint64_t bodyBytes = 0;  // of the server's own answers; the framer counts the rest
        std::optional<BodyFramer> framer;
    };

    // hold: queue without sending yet (the extension's head waits for its first body bytes or
    // its end, so that both go out in one write).
    void enqueueLocked(std::string bytes, bool hold = false);
    void enqueueLocked(std::string_view bytes, bool hold);
    // The buffer lost bytes: the response cannot end cleanly, and later writes fail.
    void failLocked();
    // Sends what is queued: directly when allowed and possible, the rest through the writer.
    void flushLocked();
    bool mayDirectSendLocked() const;
    // Sends the queue, then extra, as far as the socket takes them now; the count of extra's
    // bytes that went out.
    std::size_t sendDirectLocked(std::string_view extra);
    void answerLocked(int status, std::string_view body, bool keepAlive,
                      std::string_view extraHeaders = {}, bool hold = false);
    // Asked only of a response that could keep its connection open.
    bool closing() const { return state_.closing() || state_.takeLetGo(); }

    const Limits limits_;
    const ServerState& state_;
    const std::function<void()> startWriting_;
    DirectSend directSend_;
    std::function<bool()> leaveToWriter_;
    bool* startWriterLater_ = nullptr;  // set by finish for its last flush

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool broken_ = false;
    bool failed_ = false;  // the buffer lost bytes of this connection's responses
    ResponseBuffer buffer_;
    bool writing_ = false;
    Response response_;
};

}  // namespace quoril::server
