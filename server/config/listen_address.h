// The addresses the server is told to listen on, as written on the command line.
#pragma once

#include <cstdint>
#include <string>

namespace quoril::server {

struct ListenAddress {
    enum class Kind { Tcp, Unix };
    Kind kind = Kind::Tcp;
    std::string host;  // Tcp
    std::uint16_t port = 0;
    std::string path;  // Unix
    bool tls = false;

    // As written on the command line: "127.0.0.1:8080", "[::1]:443", "unix:/run/q.sock".
    std::string text() const;
    // Reachable from this machine only: a unix socket, localhost, 127.0.0.0/8 or ::1.
    bool local() const;
};

// "HOST:PORT", "[IPv6]:PORT" or "unix:PATH" (PATH absolute or relative, not empty).
bool parseListenAddress(const std::string& text, bool tls, ListenAddress& out);

// "HOST:PORT" or "[IPv6]:PORT".
bool parseListen(const std::string& text, std::string& host, std::uint16_t& port);

}  // namespace quoril::server
