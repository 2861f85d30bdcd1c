// --trusted-proxy: the peers whose X-Forwarded-For and X-Forwarded-Proto are believed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quoril::server {

class TrustedProxies {
  public:
    // "ADDR" or "ADDR/BITS", IPv4 or IPv6; "unix" for peers on a unix-socket listener.
    bool add(std::string_view text);
    bool empty() const { return ranges_.empty() && !unix_; }
    // address: a peer's address as text ("" for a unix-socket peer).
    bool trusts(std::string_view address) const;

  private:
    struct Range {
        std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
        unsigned bits = 0;
    };
    std::vector<Range> ranges_;
    bool unix_ = false;
};

struct ForwardedClient {
    std::string address;  // the client's address as the server takes it
    bool https = false;   // the proxy says the client came over HTTPS
};

// From a trusted peer, the nearest address of X-Forwarded-For (its values joined in order) that
// is not itself a trusted proxy becomes the client (the leftmost when all are); an element that is
// not an address ends the walk. "X-Forwarded-Proto: https" (its last value) makes HTTPS on. From
// any other peer both headers are ignored.
ForwardedClient forwardedClient(const TrustedProxies& proxies, std::string_view peer,
                                std::string_view forwardedFor, std::string_view forwardedProto);

}  // namespace quoril::server
