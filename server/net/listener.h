// Listening sockets: the addresses the server is told to listen on, and the bound sockets made
// from them or inherited from the service manager (socket activation). Binding is kept apart from
// accepting so that one process can bind every socket and hand the descriptors to others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/listen_address.h"

namespace quoril::server {

// One bound, listening socket; owns its descriptor.
class ListeningSocket {
  public:
    ListeningSocket() = default;
    ListeningSocket(int fd, ListenAddress address) : fd_(fd), address_(std::move(address)) {}
    ~ListeningSocket();
    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const { return fd_; }
    // The descriptor passes to the caller (an acceptor that closes it).
    int release();
    const ListenAddress& address() const { return address_; }
    // One of `copies` sockets bound to the same address with SO_REUSEPORT (1: the only one).
    unsigned copy() const { return copy_; }
    unsigned copies() const { return copies_; }
    void setCopy(unsigned copy, unsigned copies) {
        copy_ = copy;
        copies_ = copies;
    }
    // The address actually bound (a port of 0 replaced by the one chosen).
    std::string boundText() const;
    // "http://127.0.0.1:8080/", "https://[::1]:443/" or "unix:/run/q.sock".
    std::string url() const;

  private:
    int fd_ = -1;
    ListenAddress address_;
    unsigned copy_ = 0;
    unsigned copies_ = 1;
};

// Who may connect to the unix sockets the server binds: the file's mode and group, in place
// before the socket listens.
struct UnixSocketAccess {
    unsigned mode = 0660;
    gid_t group = static_cast<gid_t>(-1);  // -1: the process's own
};

// Binds and listens on each address. A unix socket's stale file is replaced; any other file at
// its path is left and the bind fails. With copies > 1 each TCP address gets that many sockets in
// one SO_REUSEPORT group, which the kernel spreads new connections over evenly (one per worker
// process); the address must still be free.
bool bindListeners(const std::vector<ListenAddress>& addresses, std::vector<ListeningSocket>& out,
                   std::string& error, unsigned copies = 1, UnixSocketAccess access = {});

// A socket like `copy` (one of a SO_REUSEPORT group) bound anew to the same address and port,
// where the group's copy was closed for a while.
bool bindCopyAgain(const ListeningSocket& copy, ListeningSocket& out, std::string& error);

// The sockets a service manager passed (LISTEN_FDS for this process); none when it passed none.
// A socket named "tls" (FileDescriptorName=tls) is a TLS listener.
std::vector<ListeningSocket> inheritedListeners();

}  // namespace quoril::server
