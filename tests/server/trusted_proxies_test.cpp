/*
 * Checks which peers count as trusted proxies and which client address and scheme are then
 * believed. One test feeds ranges and single addresses to a list and probes it; the other passes a
 * peer and its forwarding headers through such a list.
 */
#include "http/trusted_proxies.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

TEST(TrustedProxies, Ranges) {
    TrustedProxies proxies;
    for (const char* range : {"10.0.0.0/8", "192.168.1.7", "fd00::/8", "::1", "unix"})
        ASSERT_TRUE(proxies.add(range)) << range;
    const std::pair<const char*, bool> cases[] = {
        {"10.1.2.3", true},
        {"11.0.0.1", false},
        {"192.168.1.7", true},
        {"192.168.1.8", false},
        {"fd12::1", true},
        {"fe80::1", false},
        {"::1", true},
        {"::ffff:10.9.9.9", true},
        {"127.0.0.1", false},
        {"", true},
        {"not an address", false},
    };
    for (auto& [address, trusted] : cases) EXPECT_EQ(proxies.trusts(address), trusted) << address;

    // A refused entry must leave nothing behind, so the list is still empty after all seven.
    TrustedProxies bad;
    for (const char* range :
         {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "host", "10.0.0.0/8/8"})
        EXPECT_FALSE(bad.add(range)) << range;
    EXPECT_TRUE(bad.empty());
}

TEST(TrustedProxies, ForwardedClient) {
    TrustedProxies proxies;
    ASSERT_TRUE(proxies.add("127.0.0.0/8"));
    ASSERT_TRUE(proxies.add("10.0.0.0/8"));
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* proto;
        const char* client;
        bool https;
    } cases[] = {
        {"127.0.0.1", "203.0.113.9", "https", "203.0.113.9", true},
        {"127.0.0.1", "198.51.100.1, 203.0.113.9, 10.0.0.5", "http", "203.0.113.9", false},
        {"127.0.0.1", "10.0.0.6,10.0.0.5", "", "10.0.0.6", false},
        {"127.0.0.1", "junk, 203.0.113.9", "HTTPS", "203.0.113.9", true},
        {"127.0.0.1", "203.0.113.9, junk", "", "127.0.0.1", false},
        {"127.0.0.1", "[2001:db8::1]", "http, https", "2001:db8::1", true},
        {"127.0.0.1", "", "", "127.0.0.1", false},
        {"203.0.113.50", "1.2.3.4", "https", "203.0.113.50", false},
    };
    for (const Case& c : cases) {
        ForwardedClient client = forwardedClient(proxies, c.peer, c.forwardedFor, c.proto);
        EXPECT_EQ(client.address, c.client) << c.peer << " " << c.forwardedFor;
        EXPECT_EQ(client.https, c.https) << c.peer << " " << c.forwardedFor;
    }
    // With no trusted ranges, even a loopback peer's header is ignored.
    TrustedProxies none;
    EXPECT_EQ(forwardedClient(none, "127.0.0.1", "1.2.3.4", "https").address, "127.0.0.1");
}

}  // namespace
}  // namespace quoril::server
