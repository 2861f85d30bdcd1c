// One client connection: reads requests through the request reader, answers what the server
// answers itself, hands script requests to the extension, and writes what the exchange puts into
// its response channel. Its life is in connection.cpp, its requests' time in the extension in
// connection_dispatch.cpp, what it sends in connection_sending.cpp.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/access_log.h"
#include "http/send_pace.h"
#include "isapi/exchange.h"
#include "isapi/extension.h"
#include "net/client_stream.h"
#include "net/early_read.h"
#include "net/file_sender.h"
#include "net/finish_relay.h"
#include "http/mime_types.h"
#include "config/options.h"
#include "http/path_mapping.h"
#include "net/request.h"
#include "net/response_channel.h"
#include "net/server_state.h"
#include "net/worker_counters.h"

namespace quoril::server {

struct ConnectionEnv {
    const ServerOptions& options;
    const ScriptMap& scripts;
    Extension& extension;
    AccessLog& accessLog;
    ServerState& state;
    const MimeTypes& mimeTypes;
    WaitingRequests& waiting;
    FinishRelay& relay;  // posts the ends of responses while many requests wait
    WorkerCounters& counters;
    BufferBudget& responseBudget;  // what all responses buffer for their clients
};

// The phases of a connection and what moves it on (all on its network thread):
//
//   Head        -> Body        the head maps to a script (with room in the queue, or once
//                              there is): its body is received whole
//   Head, Body  -> Finishing   the server answers itself (reply, or a static file)
//   Body        -> Dispatched  the body is complete: the extension has the request
//   Dispatched  -> Finishing   the extension reported the request done (onDone), it ran past
//                              the request time-out, or no worker took it up within the queue
//                              time-out (the client got a 503)
//   Finishing   -> Head        the response is written and the connection is kept
//   Finishing   -> Draining    ... kept, but the extension left body bytes unread: drop them
//   Draining    -> Head        the rest of the body has been dropped
//   Finishing   -> Closing     the response is written and the connection is not kept: the
//                              sending side is shut and what the client still sends is read
//   any         -> Closed      an error, a time-out, a broken or aborted response, or the end
//                              of lingering (closeNow)
class Connection : public std::enable_shared_from_this<Connection>,
                   public ExchangeSink,
                   private FileSender::Owner {
  public:
    using Socket = ClientStream::Socket;

    // tls: the listener's TLS context, null for a plain listener.
    Connection(Socket socket, ConnectionEnv env, boost::asio::ssl::context* tls);
    ~Connection() override;

    void start();
    // Any thread: if the request in the extension was handed over before cutoff, the client gets
    // a 503 and the connection closes; the extension may go on using the request's ECB, which
    // then stays valid (with this connection) for the rest of the process. True if it did so.
    bool timeOutIfDispatchedBefore(std::chrono::steady_clock::time_point cutoff);
    // Shutdown: a connection waiting for a request is closed; one serving a request finishes it.
    void stop();

    // At the connection limit: since when (steady clock, ns) the connection has waited on its
    // client for a request (its TLS handshake, idle, its head or its body still arriving); 0
    // while the request is answered or in the extension, or the connection is gone.
    std::int64_t waitingSince() const { return waitingSince_.load(); }
    // Closes it if it still waits since seen; false if another took it or it moved on.
    bool shed(std::int64_t seen);

    // The extension reported the request done, on its thread (or in dispatch).
    void finished(ResponseEnd end) override;

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kReadSize = 64 * 1024;
    static std::int64_t steadyNanos(Clock::time_point at = Clock::now()) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    }
    enum class Phase { Head, Body, Dispatched, Finishing, Draining, Closing, Closed };

    // Everything below runs on the connection's network thread.
    void beginRequest();
    // now: the clock as the caller read it, if it did (a head found whole is timed from then).
    void parseHead(Clock::time_point now = {});
    void onHead();
    void receiveBody();
    // A static file: the answer, and its bytes once the head is written.
    void serveStatic();
    void sendFile();
    void fileWaiting(bool waiting) override;
    void fileTurn() override;
    void fileEnded(bool whole) override;
    // Over TLS: the handshake comes before the first request, within the header time-out.
    void handshake();
    void dispatch();
    // The early read (see early_read.h).
    void readEarly(Clock::time_point now);
    void onEarlyRead(boost::beast::error_code ec, std::size_t bytes);
    // Extension thread: true when the request's end is left to the early read.
    bool handOver();
    // Runs onDone for a response handed over to the early read, if none has yet.
    void settle();
    // The early read has no deadline while the request is in the extension; once a handed-over
    // response is done, the connection is idle since then.
    void checkEarlyIdle(Clock::time_point now);
    void giveUpWaiting();
    std::string retryAfter() const;
    // Goes on with next while fewer than --max-queue requests wait for a worker; beyond that
    // once one has left the queue, or answers 503 once no worker is free.
    void whenQueueHasRoom(void (Connection::*next)());
    struct RoomWait {
        Clock::time_point progress;  // when more requests than before were in the workers
        Clock::time_point until;     // the queue time-out
        std::size_t working;         // the most requests seen in the workers meanwhile
    };
    void waitForRoom(void (Connection::*next)(), RoomWait wait);
    void beginBody();
    void handToExtension();
    void onDone();
    void maybeFinish();
    void drainBody();
    void gracefulClose();
    void linger();
    // dropUnsent: a client cut for not reading; what the socket holds for it is dropped too.
    void closeNow(bool dropUnsent = false);
    void logOnce();

    // The server's own answer: the status's reason phrase, ": detail" when given, as the body.
    // The connection is kept only when the head was sound and no body follows it.
    void reply(int status, std::string_view detail = {}, std::string_view extraHeaders = {});
    void failParse(int status);
    // A body that failed: its framing (failParse) or the store (500).
    void failBody(const RequestReader::Step& step);
    void readSome(Clock::time_point deadline, std::function<void()> next);
    // One read into the given bytes; next(count) runs once they are there.
    template <typename Next>
    void readInto(boost::asio::mutable_buffer into, Clock::time_point deadline, Next&& next);
    void onReadError(boost::beast::error_code ec);

    void writeSome();
    void onWritten(boost::beast::error_code ec, std::size_t bytes);
    void armTimer();
    void onTimer(std::uint64_t generation);

    ConnectionEnv env_;
    ClientStream stream_;
    std::vector<std::pair<std::string, std::string>> tlsVariables_;  // of the session
    const boost::asio::any_io_executor executor_;
    boost::asio::steady_timer timer_;
    std::optional<boost::asio::steady_timer> roomTimer_;  // made when the queue is first full

    Phase phase_ = Phase::Head;
    boost::beast::flat_buffer buffer_;
    std::optional<Request> request_;
    bool readInFlight_ = false;
    EarlyRead early_;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    Clock::time_point writeDeadline_ = Clock::time_point::max();
    // Judges the client while the channel's bytes wait for it (writeDeadline_ is its span's end).
    SendPace pace_;
    Clock::time_point queueDeadline_ = Clock::time_point::max();
    Clock::time_point timerExpiry_ = Clock::time_point::max();
    std::uint64_t timerGeneration_ = 0;
    std::size_t lingerBytes_ = 0;
    Clock::time_point lingerDeadline_;

    FileSender files_;  // a static file's bytes still to send

    std::unique_ptr<Exchange> exchange_;
    // While the extension holds the request the connection may have nothing pending that holds
    // it (no read, write or timer), yet its callbacks must still find it: this reference keeps
    // it alive from dispatch until onDone drops it.
    std::shared_ptr<Connection> selfWhileDispatched_;
    // When the request in the extension was handed over (steady clock ticks), 0 when none is.
    std::atomic<std::int64_t> dispatchedAt_{0};

    std::atomic<std::int64_t> waitingSince_{0};

    // Shared with the extension's threads.
    ResponseChannel channel_;
};

}  // namespace quoril::server
