/*
 * Decides whose forwarding headers count and derives the client's address from them. Addresses of
 * both families become 16 bytes, so one prefix comparison serves them all. forwardedClient first
 * asks trusts about the peer, then about each hop the header names. Nothing here locks, so add
 * must not run while another thread calls trusts.
 */
#include "http/trusted_proxies.h"

#include <arpa/inet.h>

#include <cstring>

#include "http/ascii.h"

namespace quoril::server {
namespace {

// Text to 16 bytes (IPv4 mapped into IPv6), as inet_pton reads it; "[::1]" and "::ffff:1.2.3.4"
// are accepted too.
bool parseAddress(std::string_view text, std::array<unsigned char, 16>& out, bool& v4) {
    text = trim(text);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // INET6_ADDRSTRLEN counts the terminating null, so a text of that length cannot be an address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    const std::string copy(text);
    in_addr a4{};
    if (::inet_pton(AF_INET, copy.c_str(), &a4) == 1) {
        out.fill(0);
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &a4, 4);
        v4 = true;
        return true;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &a6) != 1) return false;
    std::memcpy(out.data(), &a6, 16);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    v4 = std::memcmp(out.data(), mapped, 12) == 0;
    return true;
}

std::string addressText(const std::array<unsigned char, 16>& bytes, bool v4) {
    char text[INET6_ADDRSTRLEN] = {};
    if (v4) {
        ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    }
    return text;
}

}  // namespace

bool TrustedProxies::add(std::string_view text) {
    if (text == "unix") {
        unix_ = true;
        return true;
    }
    Range range;
    bool v4 = false;
    const std::size_t slash = text.find('/');
    if (!parseAddress(text.substr(0, slash), range.bytes, v4)) return false;
    const unsigned maxBits = v4 ? 32 : 128;
    unsigned bits = maxBits;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        // Three digits at most keep the sum below 1000, so it cannot overflow before the check
        // against maxBits.
        if (digits.empty() || digits.size() > 3) return false;
        bits = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + static_cast<unsigned>(c - '0');
        }
        if (bits > maxBits) return false;
    }
    range.bits = v4 ? bits + 96 : bits;
    ranges_.push_back(range);
    return true;
}

bool TrustedProxies::trusts(std::string_view address) const {
    if (address.empty()) return unix_;
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
    if (!parseAddress(address, bytes, v4)) return false;
    for (const Range& range : ranges_) {
        const unsigned whole = range.bits / 8, rest = range.bits % 8;
        if (std::memcmp(bytes.data(), range.bytes.data(), whole) != 0) continue;
        if (rest != 0) {
            const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
            if ((bytes[whole] & mask) != (range.bytes[whole] & mask)) continue;
        }
        return true;
    }
    return false;
}

ForwardedClient forwardedClient(const TrustedProxies& proxies, std::string_view peer,
                                std::string_view forwardedFor, std::string_view forwardedProto) {
    ForwardedClient client{std::string(peer), false};
    if (proxies.empty() || !proxies.trusts(peer)) return client;
    // Right to left: each trusted hop may name the one before it.
    while (!forwardedFor.empty()) {
        const std::size_t comma = forwardedFor.rfind(',');
        std::string_view element =
            trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor =
            comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        std::array<unsigned char, 16> bytes{};
        bool v4 = false;
        if (!parseAddress(element, bytes, v4)) break;
        client.address = addressText(bytes, v4);
        if (!proxies.trusts(client.address)) break;
    }
    std::string_view proto = forwardedProto;
    if (auto comma = proto.rfind(','); comma != std::string_view::npos)
        proto = proto.substr(comma + 1);
    client.https = iequals(trim(proto), "https");
    return client;
}

}  // namespace quoril::server
