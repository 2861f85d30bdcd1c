/*
 * Sets up a client's socket, with a TLS session on top when a context is given, and copies both
 * endpoints once so they stay readable after closing. Immediate sends on plain streams end in one
 * non-blocking sendmsg, and the bytes taken are added to the counters. Over TLS those paths
 * decline, since raw bytes would corrupt the session's records.
 */
#include "net/client_stream.h"

#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "net/tls.h"

namespace quoril::server {

namespace net = boost::asio;

namespace {

// An IPv4 peer on a dual-stack IPv6 socket arrives as a mapped address; unwrapping it gives the
// same text as on an IPv4 socket.
std::string endpointAddress(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

ClientStream::Endpoint describe(const net::generic::stream_protocol::endpoint& e) {
    ClientStream::Endpoint out;
    const int family = e.data()->sa_family;
    // The size check bounds the memcpy below; other families keep the empty address and port 0.
    if ((family != AF_INET && family != AF_INET6) || e.size() > sizeof(sockaddr_in6)) return out;
    net::ip::tcp::endpoint ip;
    std::memcpy(ip.data(), e.data(), e.size());
    ip.resize(e.size());
    out.address = endpointAddress(ip.address());
    out.port = ip.port();
    return out;
}

// One sendmsg of up to 64 buffers that never blocks: the bytes sent, or -1 with errno.
std::ptrdiff_t sendWithoutWaiting(int fd, const net::const_buffer* buffers, std::size_t count) {
    iovec pieces[64];
    // Given 100 buffers, only the first 64 are offered, so the count returned can fall short even
    // when the socket takes everything.
    const std::size_t n = std::min<std::size_t>(count, 64);
    for (std::size_t i = 0; i < n; ++i) {
        pieces[i].iov_base = const_cast<void*>(buffers[i].data());
        pieces[i].iov_len = buffers[i].size();
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = n;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a process-killing SIGPIPE.
    return static_cast<std::ptrdiff_t>(::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL));
}

}  // namespace

ClientStream::ClientStream(Socket socket, net::ssl::context* tls, WorkerCounters& counters)
    : counters_(&counters), socket_(std::move(socket)) {
    if (tls) tls_.emplace(socket_, *tls);
    boost::system::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_ = describe(remote);
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = describe(local);
    if (!ec && local.protocol().family() != AF_UNIX)
        socket_.set_option(net::ip::tcp::no_delay(true), ec);
}

std::vector<std::pair<std::string, std::string>> ClientStream::sessionVariables() {
    return tls_ ? tlsVariables(tls_->native_handle())
                : std::vector<std::pair<std::string, std::string>>();
}

ClientStream::DirectSend ClientStream::directSend() {
    if (tls_) return {};
    const int fd = socket_.native_handle();
    // Captures the descriptor by value, so the callable must not be used after close() or reset():
    // the number may then belong to another connection.
    return [fd, counters = counters_](const net::const_buffer* buffers, std::size_t count) {
        const std::ptrdiff_t n = sendWithoutWaiting(fd, buffers, count);
        if (n > 0) counters->sent(static_cast<std::size_t>(n));
        return n;
    };
}

std::ptrdiff_t ClientStream::sendNow(const net::const_buffer* buffers, std::size_t count) {
    if (tls_) return 0;
    const std::ptrdiff_t n = sendWithoutWaiting(socket_.native_handle(), buffers, count);
    if (n > 0) counters_->sent(static_cast<std::size_t>(n));
    return n;
}

bool ClientStream::shutdownSending() {
    if (tls_) return false;
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    return true;
}

void ClientStream::close() {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
}

void ClientStream::reset() {
    boost::system::error_code ec;
    // Must precede the close: a zero linger time makes closing a TCP socket discard unsent data
    // and send a reset.
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
}

}  // namespace quoril::server
