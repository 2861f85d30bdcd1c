/*
 * Turns configured addresses into listening sockets, or adopts those that systemd passed.
 * bindListeners() sends each address to bindTcp() or bindUnix(), which either give back a
 * listening descriptor or leave an error text, and wraps the result in a ListeningSocket that
 * closes it unless released. For a group of copies it settles the port with a trial bind first.
 * describeSocket() asks the kernel what a descriptor is really bound to, for chosen ports and
 * inherited sockets alike.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quoril::server {
namespace {

// The address a socket is bound to, as a ListenAddress.
bool describeSocket(int fd, ListenAddress& out) {
    sockaddr_storage storage{};
    // Goes in as the room available and comes back as the size of the address, which the unix case
    // below relies on.
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    switch (storage.ss_family) {
        case AF_INET: {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            out.kind = ListenAddress::Kind::Tcp;
            out.host = text;
            out.port = ntohs(in->sin_port);
            return true;
        }
        case AF_INET6: {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            out.kind = ListenAddress::Kind::Tcp;
            out.host = text;
            out.port = ntohs(in6->sin6_port);
            return true;
        }
        case AF_UNIX: {
            auto* un = reinterpret_cast<sockaddr_un*>(&storage);
            out.kind = ListenAddress::Kind::Unix;
            const std::size_t offset = offsetof(sockaddr_un, sun_path);
            // An unnamed socket has no path bytes, so length does not exceed offset. strnlen
            // bounds the read because sun_path need not end in a NUL.
            out.path = length > offset
                           ? std::string(un->sun_path, strnlen(un->sun_path, length - offset))
                           : std::string();
            return true;
        }
        default:
            return false;
    }
}

// Reads errno, so it has to run before any cleanup call, such as close, that could change it.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Binds to the first address the host resolves to and does not try the others. When socket, bind
// or listen fails, fd is left at -1.
bool bindTcp(const ListenAddress& address, int& fd, std::string& error, bool reusePort = false) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as decimal digits, so no service name has to be looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "cannot resolve " + address.host + ": " + ::gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        error = systemError("cannot listen on " + address.text());
        return false;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The kernel wants this option on each socket of the group, set before its bind; one without
    // it makes the others fail as in use.
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error = systemError("cannot listen on " + address.text());
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

bool bindUnix(const ListenAddress& address, int& fd, std::string& error,
              const UnixSocketAccess& access) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path must leave room for the closing NUL, which the zeroed struct supplies: with Linux's
    // 108 bytes, 107 characters still fit.
    if (address.path.empty() || address.path.size() >= sizeof un.sun_path) {
        error = "unix socket path too long: " + address.path;
        return false;
    }
    std::memcpy(un.sun_path, address.path.data(), address.path.size());
    // A socket file left by an earlier run would make bind fail, so it goes; one that a running
    // server still accepts on stays (bind then fails: in use), and so does anything else.
    struct stat st {};
    if (::lstat(address.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // Non-blocking, so a running server with a full backlog cannot hang the probe; connect
        // then fails with EAGAIN rather than ECONNREFUSED, and the file stays.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe >= 0) {
            const bool stale = ::connect(probe, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 &&
                               errno == ECONNREFUSED;
            ::close(probe);
            if (stale) ::unlink(address.path.c_str());
        }
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = systemError("cannot listen on " + address.text());
        return false;
    }
    // The file is made with its mode (the umask takes away the rest) and given its group before
    // listen: until then a connect is refused, so no one gets in under looser permissions.
    const mode_t umask = ::umask(~static_cast<mode_t>(access.mode) & 0777);
    // bind creates the socket file. For mode 0660 the umask is 0117, and 0777 without those bits
    // is 0660. The umask belongs to the whole process, so the old one is put back right after.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
    ::umask(umask);
    if (!bound) error = systemError("cannot listen on " + address.text());
    // A group of -1 skips the chown. Otherwise a failed chown removes the file just made, and the
    // socket never listens.
    if (bound && access.group != static_cast<gid_t>(-1) &&
        ::lchown(address.path.c_str(), static_cast<uid_t>(-1), access.group) != 0) {
        error = systemError("cannot give " + address.path + " to group " +
                            std::to_string(access.group));
        ::unlink(address.path.c_str());
    } else if (bound && ::listen(fd, SOMAXCONN) != 0) {
        error = systemError("cannot listen on " + address.text());
    } else if (bound) {
        return true;
    }
    ::close(fd);
    fd = -1;
    return false;
}

}  // namespace

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(other.fd_),
      address_(std::move(other.address_)),
      copy_(other.copy_),
      copies_(other.copies_) {
    // Leaves the source without a descriptor, so that its destructor does not close the one now
    // owned here.
    other.fd_ = -1;
}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were merely overwritten.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        address_ = std::move(other.address_);
        copy_ = other.copy_;
        copies_ = other.copies_;
        other.fd_ = -1;
    }
    return *this;
}

int ListeningSocket::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Falls back to the configured address when the descriptor was released or the kernel's answer
// cannot be described.
std::string ListeningSocket::boundText() const {
    ListenAddress bound;
    if (fd_ < 0 || !describeSocket(fd_, bound)) return address_.text();
    return bound.text();
}

std::string ListeningSocket::url() const {
    const std::string text = boundText();
    // A unix address gets no scheme and no trailing slash. The TLS flag below comes from address_,
    // as the kernel knows nothing of it.
    if (address_.kind == ListenAddress::Kind::Unix) return text;
    return std::string(address_.tls ? "https://" : "http://") + text + "/";
}

// Sockets are appended in the order of the addresses, copies side by side: with 4 copies, one TCP
// and one unix address give five. On failure, out keeps those bound before it, and they stay open
// until the caller drops them.
bool bindListeners(const std::vector<ListenAddress>& addresses, std::vector<ListeningSocket>& out,
                   std::string& error, unsigned copies, UnixSocketAccess access) {
    for (const ListenAddress& address : addresses) {
        int fd = -1;
        if (address.kind == ListenAddress::Kind::Tcp && copies > 1) {
            // A first bind without SO_REUSEPORT finds an address in use (another server there
            // would otherwise share it silently) and picks the port for port 0.
            if (!bindTcp(address, fd, error)) return false;
            // Only the port is taken from the kernel's answer; group keeps the configured host and
            // TLS flag.
            ListenAddress bound = address;
            if (!describeSocket(fd, bound)) bound.port = address.port;
            ::close(fd);
            ListenAddress group = address;
            group.port = bound.port;
            for (unsigned copy = 0; copy < copies; ++copy) {
                if (!bindTcp(group, fd, error, true)) return false;
                out.emplace_back(fd, group);
                out.back().setCopy(copy, copies);
            }
            continue;
        }
        const bool ok = address.kind == ListenAddress::Kind::Unix
                            ? bindUnix(address, fd, error, access)
                            : bindTcp(address, fd, error);
        if (!ok) return false;
        out.emplace_back(fd, address);
    }
    return true;
}

// The group's address already carries the port that was settled, so a configured port of 0 does
// not lead to a new one here. Assigning to out closes any descriptor it still held.
bool bindCopyAgain(const ListeningSocket& copy, ListeningSocket& out, std::string& error) {
    int fd = -1;
    if (!bindTcp(copy.address(), fd, error, true)) return false;
    out = ListeningSocket(fd, copy.address());
    out.setCopy(copy.copy(), copy.copies());
    return true;
}

std::vector<ListeningSocket> inheritedListeners() {
    std::vector<ListeningSocket> out;
    char** names = nullptr;
    // The 1 removes the LISTEN_ variables from the environment, so child processes do not take the
    // sockets for theirs. An error gives a negative count, and the loops then do nothing.
    const int count = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        ListenAddress address;
        // Accepts stream sockets that are already listening; any other descriptor passed is
        // closed.
        const bool stream = sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) > 0;
        if (stream && describeSocket(fd, address)) {
            address.tls = names && names[i] && std::strcmp(names[i], "tls") == 0;
            out.emplace_back(fd, std::move(address));
        } else {
            ::close(fd);
        }
    }
    if (names) {
        // libsystemd allocates both the strings and the array, and leaves freeing them to the
        // caller.
        for (int i = 0; i < count; ++i) std::free(names[i]);
        std::free(names);
    }
    return out;
}

}  // namespace quoril::server
