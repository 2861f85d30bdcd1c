/*
 * Answers requests for /metrics inside a poll loop that belongs to the caller. In each round addTo
 * appends the listeners and then the clients, and handle must get the results in that order, with
 * no change to either list in between. serve collects a request in input, answer builds the whole
 * reply, and sending may take several rounds. An empty output marks a client that is still being
 * read.
 */
#include "garden/status_endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace quoril::server {
namespace {

constexpr std::size_t kMaxClients = 16;
constexpr std::size_t kMaxRequest = 8192;
constexpr std::chrono::seconds kClientTime{5};

std::string response(const char* status, const char* type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

StatusEndpoint::StatusEndpoint(std::vector<ListeningSocket> sockets,
                               std::function<std::string()> metrics)
    : sockets_(std::move(sockets)), metrics_(std::move(metrics)) {
    // The master's loop must never wait in accept.
    for (const ListeningSocket& s : sockets_)
        ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
}

std::vector<std::string> StatusEndpoint::urls() const {
    std::vector<std::string> urls;
    // A Unix address is given as it is, since anything added would read as part of the socket's
    // path.
    for (const ListeningSocket& s : sockets_)
        urls.push_back(s.address().kind == ListenAddress::Kind::Unix ? s.url()
                                                                     : s.url() + "metrics");
    return urls;
}

int StatusEndpoint::addTo(std::vector<pollfd>& fds) {
    for (const ListeningSocket& s : sockets_) {
        // Past the limit the listeners wait: the backlog holds the rest.
        fds.push_back(
            pollfd{s.fd(), static_cast<short>(clients_.size() < kMaxClients ? POLLIN : 0), 0});
    }
    auto next = Clock::time_point::max();
    for (const Client& c : clients_) {
        // A client waits for one thing at a time: input until it has a reply, then room to send.
        fds.push_back(
            pollfd{c.fd.get(), static_cast<short>(c.output.empty() ? POLLIN : POLLOUT), 0});
        next = std::min(next, c.deadline);
    }
    if (next == Clock::time_point::max()) return -1;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // The cast cuts off part of a millisecond, so 1 is added: 2.7 ms left gives 3, where 2 would
    // wake poll too early and again and again. A deadline already past gives 0.
    return static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, 60000));
}

void StatusEndpoint::handle(const pollfd* fds, std::size_t count) {
    const std::size_t listeners = std::min(count, sockets_.size());
    // The clients first: those accepted below were not in this poll.
    std::vector<Client> kept;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        // With two listeners, client 0 is at index 2.
        const std::size_t at = listeners + i;
        const short events = at < count ? fds[at].revents : 0;
        // The deadline comes before the events, so a client that is late is dropped even if it has
        // just sent something.
        if (c.deadline <= now) continue;  // too slow: dropped
        if (events == 0 || serve(c, events)) kept.push_back(std::move(c));
    }
    clients_ = std::move(kept);
    for (std::size_t i = 0; i < listeners; ++i) {
        if (fds[i].revents & POLLIN) accept(fds[i].fd);
    }
}

void StatusEndpoint::accept(int listener) {
    // Takes waiting connections until none is left or the table is full; the rest stay in the
    // backlog.
    while (clients_.size() < kMaxClients) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        Client c;
        c.fd = UniqueFd(fd);
        // Covers the whole exchange and is not extended later, so a client that sends a byte now
        // and then cannot hold its place.
        c.deadline = Clock::now() + kClientTime;
        clients_.push_back(std::move(c));
    }
}

bool StatusEndpoint::serve(Client& c, short events) {
    if (c.output.empty()) {
        if (!(events & (POLLIN | POLLHUP | POLLERR))) return true;
        char buffer[2048];
        const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        // The client closed its side before the request was complete: no reply is sent.
        if (n == 0) return false;
        c.input.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = c.input.find("\r\n\r\n");
        // Without a blank line, reading stops once 8192 bytes are there, and the empty string
        // makes answer return 400. Because of the 2048-byte reads input can reach 10239 bytes:
        // 8191 plus one full read.
        if (end == std::string::npos && c.input.size() < kMaxRequest) return true;
        c.output = answer(end == std::string::npos ? std::string() : c.input.substr(0, end));
    }
    // Tried at once, without waiting for POLLOUT. If the socket takes 30000 of 50000 bytes, the
    // next send gives EAGAIN, the client is kept, and a later round goes on from 30000.
    // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE to the master.
    while (c.sent < c.output.size()) {
        const ssize_t n =
            ::send(c.fd.get(), c.output.data() + c.sent, c.output.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c.sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c.fd.get(), SHUT_WR);
    return false;
}

std::string StatusEndpoint::answer(const std::string& request) const {
    // "GET /metrics?x=1 HTTP/1.1" gives the method "GET", the target "/metrics?x=1" and the path
    // "/metrics".
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::size_t space = line.find(' ');
    const std::string method = line.substr(0, space);
    std::string target = space == std::string::npos ? "" : line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    if (line.empty() || space == std::string::npos)
        return response("400 Bad Request", "text/plain", "Bad Request\n");
    const std::string path = target.substr(0, target.find('?'));
    // The path is checked before the method: a POST to another path gets 404, a POST to /metrics
    // gets 405.
    if (path != "/metrics") return response("404 Not Found", "text/plain", "Not Found: /metrics\n");
    if (method != "GET" && method != "HEAD")
        return response("405 Method Not Allowed", "text/plain", "Method Not Allowed\n");
    std::string reply = response("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics_());
    // HEAD keeps the headers, with the Content-Length of the full body, and loses only what
    // follows the blank line.
    if (method == "HEAD") reply.erase(reply.find("\r\n\r\n") + 4);
    return reply;
}

void StatusEndpoint::closeAll() {
    clients_.clear();
    sockets_.clear();
}

}  // namespace quoril::server
