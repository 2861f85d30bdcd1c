// One client connection: reads requests with the Beast parser, answers what the server answers
// itself, hands script requests to the extension, and carries the extension's response back.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access_log.h"
#include "exchange.h"
#include "extension.h"
#include "options.h"
#include "path_mapping.h"
#include "request_checks.h"
#include "request_parser.h"
#include "response_framing.h"
#include "server_state.h"

namespace quoril::server {

struct ConnectionEnv {
    const ServerOptions& options;
    const ScriptMap& scripts;
    Extension& extension;
    AccessLog& accessLog;
    ServerState& state;
};

// Marks the server's network threads: callbacks made on them (from inside HttpExtensionProc)
// must never wait for the network, which only those threads drive.
void markNetworkThread();

class Connection : public std::enable_shared_from_this<Connection>, public ExchangeSink {
  public:
    using tcp = boost::asio::ip::tcp;

    // Bytes read ahead into lpbData before the extension is called.
    static constexpr std::size_t kReadAhead = 1024 * 1024;
    // WriteClient waits while more than this is queued and unsent.
    static constexpr std::size_t kMaxUnsent = 1024 * 1024;
    // Longest chunk-size line (or trailer block) accepted in a chunked body.
    static constexpr std::size_t kMaxChunkLine = 4096;

    Connection(tcp::socket socket, ConnectionEnv env);
    ~Connection() override;

    void start();
    // Shutdown: a connection waiting for a request is closed; one serving a request finishes it.
    void stop();

    BOOL readClient(void* buffer, DWORD& size) override;
    BOOL writeClient(const void* data, DWORD size) override;
    BOOL sendResponseHead(std::string_view status, std::string_view headers) override;
    void finished(DWORD status) override;

  private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Head, Body, Dispatched, Finishing, Draining, Closing, Closed };
    enum class BodySink { ReadAhead, Pending, Discard };

    // Everything below runs on the connection's strand unless marked otherwise.
    void beginRequest();
    void parseHead();
    void onHead();
    void readAhead();
    void dispatch();
    void onDone();
    void maybeFinish();
    void drainBody();
    void pumpBody();
    void gracefulClose();
    void linger();
    void closeNow();
    void logOnce();

    void reply(int status, const char* reason, std::string body, bool keepAlive,
               std::string extraHeaders = {});
    void failParse(boost::beast::error_code ec);
    // Feeds buffered bytes to the parser; body bytes go to sink. False after a framing error
    // (the error response has then been sent).
    bool feedBody(BodySink sink);
    void readSome(Clock::time_point deadline, std::function<void()> next);
    void onReadError(boost::beast::error_code ec);

    void writeSome();
    void onWritten(boost::beast::error_code ec, std::size_t bytes);
    void armTimer();
    void onTimer(std::uint64_t generation);

    // Needs mutex_ held; any thread.
    void enqueueLocked(std::string bytes);

    ConnectionEnv env_;
    tcp::socket socket_;
    const boost::asio::any_io_executor executor_;
    boost::asio::steady_timer timer_;

    // Strand-only state.
    Phase phase_ = Phase::Head;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::string rawHead_;
    std::string requestLine_;  // read by callbacks too: set before dispatch, kept until done
    bool headStarted_ = false;
    Clock::time_point headDeadline_;
    RequestVerdict verdict_;
    ScriptMapping mapping_;
    std::string query_;
    std::time_t requestTime_ = 0;
    std::vector<char> preload_;
    bool readInFlight_ = false;
    bool logged_ = false;
    std::size_t lingerBytes_ = 0;
    Clock::time_point lingerDeadline_;
    std::unique_ptr<Exchange> exchange_;
    std::shared_ptr<Connection> selfWhileDispatched_;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    Clock::time_point writeDeadline_ = Clock::time_point::max();
    Clock::time_point timerExpiry_ = Clock::time_point::max();
    std::uint64_t timerGeneration_ = 0;
    std::string remoteAddress_;
    std::uint16_t remotePort_ = 0;
    std::string localAddress_;
    std::uint16_t localPort_ = 0;

    // Shared with the extension's threads, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool broken_ = false;  // the connection is gone: every callback fails fast
    std::deque<std::string> queue_;
    std::size_t frontOffset_ = 0;
    std::size_t unsent_ = 0;
    bool writing_ = false;
    bool headSent_ = false;
    bool headRefused_ = false;
    bool done_ = false;
    bool abort_ = false;  // end without a clean end of body
    bool keepAlive_ = false;
    int status_ = 0;
    std::uint64_t bodyBytes_ = 0;
    std::optional<BodyFramer> framer_;
    std::string pending_;  // body bytes for ReadClient
    std::size_t pendingOffset_ = 0;
    bool bodyComplete_ = false;
    bool pumpRequested_ = false;
    // Facts of the current request the callbacks need; set before dispatch.
    bool headRequest_ = false;
    unsigned version_ = 11;
    bool clientKeepAlive_ = false;
};

}  // namespace quoril::server
