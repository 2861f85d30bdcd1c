// The listening socket, the network threads and the set of connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access_log.h"
#include "extension.h"
#include "options.h"
#include "path_mapping.h"
#include "server_state.h"

namespace quoril::server {

class Server {
  public:
    Server(const ServerOptions& options, const ScriptMap& scripts, AccessLog& accessLog);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; connections are accepted only once run() is called.
    bool listen(std::string& error);
    // "http://127.0.0.1:8080/" with the port actually bound.
    std::string url() const;

    void run(Extension& extension, unsigned threads);
    // Stops accepting and closes the connections that wait for a request.
    void stop();
    // True when every connection has ended before the deadline.
    bool waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
        return state_.waitUntilEmpty(deadline);
    }
    std::size_t connections() const { return state_.count(); }
    // Ends the network threads.
    void join();

  private:
    void accept();

    const ServerOptions& options_;
    const ScriptMap& scripts_;
    AccessLog& accessLog_;
    Extension* extension_ = nullptr;
    ServerState state_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::vector<std::thread> threads_;
};

}  // namespace quoril::server
