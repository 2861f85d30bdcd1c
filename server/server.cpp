/*
 * Accepts TCP connections and hands each admitted one to a Connection on a strand of its own, with
 * a pool of threads running the one io_context. The order of calls is listen(), run(), stop(),
 * join(). Accepting, the retry timer and closing the acceptor share one strand, so they need no
 * lock, while the stop flag and the live connections sit in state_ for other threads to reach.
 */
#include "server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>

#include "connection.h"

namespace quoril::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

Server::Server(const ServerOptions& options, const ScriptMap& scripts, AccessLog& accessLog)
    : options_(options),
      scripts_(scripts),
      accessLog_(accessLog),
      acceptor_(net::make_strand(io_)),
      retry_(acceptor_.get_executor()) {}

Server::~Server() { join(); }

bool Server::listen(std::string& error) {
    error_code ec;
    tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve(options_.listenHost, std::to_string(options_.listenPort),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
        error = "cannot resolve " + options_.listenHost + ": " + ec.message();
        return false;
    }
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + options_.listenHost + ":" +
                std::to_string(options_.listenPort) + ": " + ec.message();
        return false;
    }
    return true;
}

std::string Server::url() const {
    error_code ec;
    // Asks the socket rather than options_, so a configured port 0 shows up as the port the system
    // picked.
    tcp::endpoint local = acceptor_.local_endpoint(ec);
    std::string host = local.address().to_string();
    if (local.address().is_v6()) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(local.port()) + "/";
}

void Server::run(Extension& extension, unsigned threads) {
    extension_ = &extension;
    // The guard keeps io_.run() from returning when no handler is pending; join() drops it.
    work_.emplace(io_.get_executor());
    net::post(acceptor_.get_executor(), [this] { accept(); });
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            markNetworkThread();
            io_.run();
        });
    }
}

void Server::accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](error_code ec, tcp::socket socket) {
        // Closing the acceptor completes the pending accept with an error, so this test comes
        // before the one on ec; otherwise shutdown would arm the retry timer.
        if (state_.stopping() || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors or similar: try again shortly rather than spin.
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([this](error_code waitError) {
                if (!waitError && !state_.stopping()) accept();
            });
            return;
        }
        if (state_.count() >= options_.maxConnections) {
            socket.close(ec);
        } else {
            ConnectionEnv env{options_, scripts_, *extension_, accessLog_, state_};
            std::make_shared<Connection>(std::move(socket), env)->start();
        }
        accept();
    });
}

void Server::stop() {
    state_.beginStopping();
    // An acceptor must not be used from two threads at once, so the close is queued on the strand
    // that accept() runs on.
    net::post(acceptor_.get_executor(), [this] {
        error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
    });
    // snapshot() has released its mutex by now and returned strong references, so connections can
    // be removed during the loop.
    for (auto& connection : state_.snapshot()) connection->stop();
}

void Server::join() {
    work_.reset();
    io_.stop();
    // A second call, such as the destructor's after an explicit join(), finds threads_ empty.
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

}  // namespace quoril::server
