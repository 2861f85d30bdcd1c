// GET /metrics on the addresses of --status-listen, served by the master inside its own loop
// (it runs no threads, so that forking a worker stays safe): one request per connection, answered
// from the garden's statistics and closed. Small and bounded: a few clients at a time, each with
// a few seconds and a few kilobytes for its request.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/unique_fd.h"
#include "net/listener.h"

namespace quoril::server {

class StatusEndpoint {
  public:
    StatusEndpoint(std::vector<ListeningSocket> sockets, std::function<std::string()> metrics);

    // Adds its descriptors to a poll; returns how long poll may wait for its next deadline, in
    // milliseconds (-1: no deadline).
    int addTo(std::vector<pollfd>& fds);
    // What that poll saw of the descriptors it added (in their order).
    void handle(const pollfd* fds, std::size_t count);
    // In a worker, where none of it belongs.
    void closeAll();

    // "http://127.0.0.1:9100/metrics" or "unix:PATH".
    std::vector<std::string> urls() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        UniqueFd fd;
        std::string input;
        std::string output;
        std::size_t sent = 0;
        Clock::time_point deadline;
    };
    void accept(int listener);
    // False once the client is done with (answered, gone, or out of time).
    bool serve(Client& client, short events);
    std::string answer(const std::string& request) const;

    std::vector<ListeningSocket> sockets_;
    std::function<std::string()> metrics_;
    std::vector<Client> clients_;
};

}  // namespace quoril::server
