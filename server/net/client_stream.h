// A client's byte stream, plain or over TLS: one type, so that a connection reads, writes and
// closes without asking which. Over TLS the session wraps the socket; plain bytes may also be
// sent from the extension's threads, straight on the socket.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/worker_counters.h"

namespace quoril::server {

class ClientStream {
  public:
    // TCP and unix-socket connections alike.
    using Socket = boost::asio::generic::stream_protocol::socket;
    using TlsStream = boost::asio::ssl::stream<Socket&>;
    // Sends without waiting: the count sent, or a negative value when nothing can go now.
    using DirectSend =
        std::function<std::ptrdiff_t(const boost::asio::const_buffer* buffers, std::size_t count)>;

    // tls: the listener's TLS context, null for a plain listener. Every byte read or written
    // (plain bytes over TLS) is counted into counters.
    ClientStream(Socket socket, boost::asio::ssl::context* tls, WorkerCounters& counters);
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    Socket& socket() { return socket_; }
    bool secure() const { return tls_.has_value(); }

    // An IP endpoint's address and port; a unix-socket peer has neither ("" and 0).
    struct Endpoint {
        std::string address;
        std::uint16_t port = 0;
    };
    const Endpoint& remote() const { return remote_; }
    const Endpoint& local() const { return local_; }

    // TLS only: the handshake, then the session's server variables.
    template <typename Handler>
    void asyncHandshake(Handler&& handler) {
        tls_->async_handshake(TlsStream::server, std::forward<Handler>(handler));
    }
    std::vector<std::pair<std::string, std::string>> sessionVariables();

    template <typename Buffers, typename Handler>
    void asyncReadSome(const Buffers& buffers, Handler&& handler) {
        auto counted = counting(&WorkerCounters::received, std::forward<Handler>(handler));
        if (tls_) {
            tls_->async_read_some(buffers, std::move(counted));
        } else {
            socket_.async_read_some(buffers, std::move(counted));
        }
    }
    template <typename Buffers, typename Handler>
    void asyncWriteSome(const Buffers& buffers, Handler&& handler) {
        auto counted = counting(&WorkerCounters::sent, std::forward<Handler>(handler));
        if (tls_) {
            tls_->async_write_some(buffers, std::move(counted));
        } else {
            socket_.async_write_some(buffers, std::move(counted));
        }
    }
    template <typename Buffers, typename Handler>
    void asyncWrite(const Buffers& buffers, Handler&& handler) {
        auto counted = counting(&WorkerCounters::sent, std::forward<Handler>(handler));
        if (tls_) {
            boost::asio::async_write(*tls_, buffers, std::move(counted));
        } else {
            boost::asio::async_write(socket_, buffers, std::move(counted));
        }
    }
    // Bytes that went out past this stream (sendfile on its socket).
    void countSent(std::size_t bytes) { counters_->sent(bytes); }

    // What the socket takes now of up to 64 buffers, on any thread: plain bytes only (empty over
    // TLS, whose session is the network thread's). The descriptor stays open until close().
    DirectSend directSend();
    // The same on the network thread: 0 over TLS, where every write goes through the session.
    std::ptrdiff_t sendNow(const boost::asio::const_buffer* buffers, std::size_t count);

    // The end of the last response. Plain: the sending side is shut (the connection then reads
    // what the client still sends), true. Over TLS: false; asyncShutdown sends close_notify and
    // awaits the client's.
    bool shutdownSending();
    template <typename Handler>
    void asyncShutdown(Handler&& handler) {
        tls_->async_shutdown(std::forward<Handler>(handler));
    }
    void close();
    // Closes at once and drops what the socket still holds for the client (reset): a client cut
    // for not reading keeps no kernel buffer of the server's for as long as it likes.
    void reset();

  private:
    template <typename Handler>
    auto counting(void (WorkerCounters::*count)(std::size_t), Handler&& handler) {
        return [counters = counters_, count, h = std::forward<Handler>(handler)](
                   const boost::system::error_code& ec, std::size_t n) mutable {
            (counters->*count)(n);
            h(ec, n);
        };
    }

    WorkerCounters* counters_;
    Socket socket_;
    std::optional<TlsStream> tls_;
    Endpoint remote_;
    Endpoint local_;
};

}  // namespace quoril::server
