/*
 * Turns an address as the user typed it into a ListenAddress and back into text.
 * parseListenAddress picks out unix paths by their prefix and leaves the rest to parseListen,
 * which splits host from port and looks no name up. ListenAddress::local judges the stored host
 * later, so that host must be kept without its brackets.
 */
#include "config/listen_address.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

namespace quoril::server {
namespace {

std::string hostText(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool parsePort(const std::string& text, std::uint16_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > 65535) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool parseListen(const std::string& text, std::string& host, std::uint16_t& port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        // "[::1]:443" has close at 4, so the host is "::1" without brackets and the port text
        // starts at 6.
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) return false;  // bare IPv6 needs brackets
    }
    return !host.empty() && parsePort(portText, port);
}

std::string ListenAddress::text() const {
    if (kind == Kind::Unix) return "unix:" + path;
    return hostText(host) + ":" + std::to_string(port);
}

bool parseListenAddress(const std::string& text, bool tls, ListenAddress& out) {
    out = ListenAddress();
    out.tls = tls;
    if (text.rfind("unix:", 0) == 0) {
        out.kind = ListenAddress::Kind::Unix;
        out.path = text.substr(5);
        return !out.path.empty() && out.path.find('\0') == std::string::npos;
    }
    out.kind = ListenAddress::Kind::Tcp;
    return parseListen(text, out.host, out.port);
}

bool ListenAddress::local() const {
    if (kind == Kind::Unix || host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // A name other than localhost is not looked up and counts as reachable from elsewhere.
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace quoril::server
