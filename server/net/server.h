// The listening socket, the network threads and the set of connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/access_log.h"
#include "http/buffer_budget.h"
#include "isapi/extension.h"
#include "net/garden_loads.h"
#include "net/listener.h"
#include "http/mime_types.h"
#include "http/unique_fd.h"
#include "config/options.h"
#include "http/path_mapping.h"
#include "net/server_state.h"
#include "net/worker_counters.h"
#include "net/finish_relay.h"
#include "isapi/exchange.h"

namespace quoril::server {

class Server {
  public:
    Server(const ServerOptions& options, const ScriptMap& scripts, AccessLog& accessLog);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes over bound listening sockets; connections are accepted only once run() is called.
    bool adopt(std::vector<ListeningSocket> sockets, std::string& error);
    // Makes the TLS listeners' context afresh from the certificate and key files; before run().
    bool reloadTls(std::string& error);
    // One per listener: "http://127.0.0.1:8080/" with the port actually bound, "unix:PATH".
    std::vector<std::string> urls() const { return urls_; }

    // In the worker of `slot`: of each SO_REUSEPORT group, only the slot's socket is kept.
    void keepCopiesOf(unsigned slot);
    // Around fork(): the worker's Asio reactor is made anew.
    void notifyFork(boost::asio::execution_context::fork_event event) { io_.notify_fork(event); }
    // In a process that never runs the server (a garden's master): drops the listening sockets.
    void closeListeners();
    // In the master, while no worker can take the slot's socket of each SO_REUSEPORT group: it
    // is closed, so that the kernel gives new connections to the other workers' sockets, and
    // bound anew before the slot's next worker starts.
    void suspendCopiesOf(unsigned slot);
    bool resumeCopiesOf(unsigned slot, std::string& error);

    // Before run(): requests are counted into `counters` (a cell the master reads) instead of
    // the server's own.
    void countInto(WorkerCounters& counters);

    void run(Extension& extension, unsigned threads);
    // Stops accepting and returns once every connection accepted so far is a live one; the
    // connections carry on.
    void stopAccepting();
    // From now on each connection closes after its current or next response.
    void closeAfterResponses() { state_.beginClosing(); }
    // With --request-timeout: called (on a network thread) each time requests ran past it.
    void onRequestTimeout(std::function<void(std::size_t)> timedOut) {
        timedOut_ = std::move(timedOut);
    }
    // Requests cut off by the request time-out that the extension has not finished.
    std::size_t abandoned() const { return state_.abandoned(); }
    // Stops accepting and closes the connections that wait for a request.
    void stop();
    // True when every connection has ended before the deadline.
    bool waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
        return state_.waitUntilEmpty(deadline);
    }
    std::size_t connections() const { return state_.count(); }
    // In a worker of a garden, before run(): a few times a second its count of connections goes
    // into `loads`, and while it holds more than its share it lets some kept-alive ones go.
    void balanceWith(GardenLoads& loads, unsigned slot) {
        loads_ = &loads;
        slot_ = slot;
    }
    // Ends the network threads.
    void join();

  private:
    struct Acceptor {
        explicit Acceptor(boost::asio::io_context& io);
        boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol> acceptor;
        boost::asio::ssl::context* tls = nullptr;  // a TLS listener's context
        boost::asio::steady_timer retry;
        unsigned copy = 0;
        unsigned copies = 1;
        std::optional<ListeningSocket> suspended;  // what to bind again (no descriptor)
    };
    void accept(Acceptor& acceptor);
    void watch();
    void trimLater();
    void balanceLater(std::chrono::milliseconds delay);
    // At the connection limit: closes the connection that has waited longest for a request head
    // (idle keep-alive, or its head still arriving). False when there is none.
    bool shedOldest();

    const ServerOptions& options_;
    const ScriptMap& scripts_;
    AccessLog& accessLog_;
    Extension* extension_ = nullptr;
    const MimeTypes mimeTypes_ = MimeTypes::load();
    std::unique_ptr<boost::asio::ssl::context> tlsContext_;  // made for the first TLS listener
    // What the connections' responses buffer for their clients; outlives them.
    BufferBudget responseBudget_;
    // Outlives the connections (destroyed with io_): abandoned exchanges wait here.
    WaitingRequests waiting_;
    ServerState state_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    // Each network thread runs a context of its own: io_ (with the listeners and the timers) for
    // the first, one of these for each other. A connection stays on the one it was accepted
    // into, so that its events never wake a second thread to watch the sockets meanwhile.
    std::vector<std::unique_ptr<boost::asio::io_context>> moreIo_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> moreWork_;
    std::atomic<unsigned> nextIo_{0};  // new connections take turns
    // Destroyed before the contexts: what it still holds is posted to them.
    FinishRelay relay_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    std::optional<boost::asio::steady_timer> watchdog_;
    std::optional<boost::asio::steady_timer> trimmer_;
    std::optional<boost::asio::steady_timer> balancer_;
    WorkerCounters ownCounters_;
    WorkerCounters* counters_ = &ownCounters_;
    GardenLoads* loads_ = nullptr;
    unsigned slot_ = 0;
    unsigned lastCount_ = 0;  // connections at the balancer's last tick
    std::atomic<bool> accepting_{true};
    std::function<void(std::size_t)> timedOut_;
    std::vector<std::string> urls_;
    std::vector<std::thread> threads_;
};

}  // namespace quoril::server
